// The shared vocabulary of capability answers: provenance records, the local road's failure
// record, and the answer objects every road returns.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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
nlohmann::json success_answer(std::string_view capability, nlohmann::json output, nlohmann::json provenance,
                              std::optional<nlohmann::json> memory, Clock::time_point start);

// A failure answer: no `output`; `provenance` and `memory` only when given.
nlohmann::json failure_answer(std::string_view capability, std::string_view code, std::string_view message,
                              std::optional<nlohmann::json> provenance, std::optional<nlohmann::json> memory,
                              Clock::time_point start);

}  // namespace ternivaldo::runtime
