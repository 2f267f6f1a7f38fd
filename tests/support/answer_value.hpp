// Capability answers and adapter outputs as the browser reads them: their text, parsed.
#pragma once
#include "core/runtime/answers.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <variant>

namespace ternivaldo::testing {

inline nlohmann::json answer_value(const runtime::CapabilityAnswer& answer) {
    return nlohmann::json::parse(answer.text());
}

inline nlohmann::json output_value(const runtime::CapabilityOutput& output) {
    if (const auto* value = std::get_if<nlohmann::json>(&output)) return *value;
    return nlohmann::json::parse(std::get<runtime::AnswerSlices>(output).text());
}

// A local road's outcome with its answer as a value.
template <class Failure>
std::expected<nlohmann::json, Failure> answer_value(const std::expected<runtime::CapabilityAnswer, Failure>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return answer_value(*outcome);
}

}  // namespace ternivaldo::testing
