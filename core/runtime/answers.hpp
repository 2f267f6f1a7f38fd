// The shared vocabulary of capability answers: provenance records, the local road's failure
// record, and the answer objects every road returns.
#pragma once
#include "core/runtime/answer_slices.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ternivaldo::runtime {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kDefaultSecurityMode = "local-only";
std::string default_security_mode();

// What the local road hands back when it fails; execution by mode turns it into an answer.
struct LocalFailure {
    std::string message;
    std::string model_id;
    std::string model_version;
    std::string backend;
    std::optional<nlohmann::json> memory;
    std::string code;
};

// An answer's `output`: a value, or an adapter's answer handed on as its own text.
using CapabilityOutput = std::variant<nlohmann::json, AnswerSlices>;

// The answer every road gives. Its keys are written in ascending order, an output handed on
// in its place, so that no tree of a large peer answer is ever made.
struct CapabilityAnswer {
    CapabilityAnswer() = default;
    CapabilityAnswer(nlohmann::json answer) : value(std::move(answer)) {}  // NOLINT: an answer is a value

    nlohmann::json value;                   // every key but a handed-on `output`
    std::optional<AnswerSlices> handed_on;  // the `output`, written as it stands
    // The bytes of the peer's answer the output was made of, so that the gateway knows where
    // to write a large one (0: a small answer).
    std::size_t peer_bytes = 0;

    std::string text() const;
};

// Keys sort on output; `timestamp` is the system clock in whole seconds, "0" before 1970.
nlohmann::json build_provenance(std::string_view execution_mode, std::string_view actual_target,
                                bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                std::string_view model_version, std::string_view backend);

// As build_provenance, with the endpoint that was called and the caller's `simulated`.
nlohmann::json build_local_provenance(std::string_view execution_mode, std::string_view actual_target,
                                      bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                      std::string_view model_version, std::string_view backend,
                                      std::string_view endpoint, bool simulated);

// Whole milliseconds since `start`, remainder dropped.
std::uint64_t latency_ms(Clock::time_point start);

// The answer of a road that ran; `latencyMs` is taken last, as the answer is finished.
// `peer_bytes`: the size of the peer's answer the output was made of.
CapabilityAnswer success_answer(std::string_view capability, CapabilityOutput output, nlohmann::json provenance,
                                std::optional<nlohmann::json> memory, Clock::time_point start,
                                std::size_t peer_bytes = 0);

// A failure answer: no `output`; `provenance` and `memory` only when given.
nlohmann::json failure_answer(std::string_view capability, std::string_view code, std::string_view message,
                              std::optional<nlohmann::json> provenance, std::optional<nlohmann::json> memory,
                              Clock::time_point start);

}  // namespace ternivaldo::runtime
