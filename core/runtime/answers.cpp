#include "core/runtime/answers.hpp"

#include "core/common/json_writer.hpp"

namespace ternivaldo::runtime {

using nlohmann::json;

std::string default_security_mode() { return std::string(kDefaultSecurityMode); }

json build_provenance(std::string_view execution_mode, std::string_view actual_target, bool fallback_triggered,
                      bool cloud_authorized, std::string_view model_id, std::string_view model_version,
                      std::string_view backend) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Each inner pair starts with a string, so the JSON library reads the list as an object, not
    // an array. The timestamp is written as a string, and a clock set before 1970 is held at "0".
    return {{"actualTarget", actual_target},
            {"backend", backend},
            {"cloudAuthorized", cloud_authorized},
            {"executionMode", execution_mode},
            {"fallbackTriggered", fallback_triggered},
            {"modelId", model_id},
            {"modelVersion", model_version},
            {"simulated", false},
            {"timestamp", std::to_string(seconds > 0 ? seconds : 0)}};
}

json build_local_provenance(std::string_view execution_mode, std::string_view actual_target, bool fallback_triggered,
                            bool cloud_authorized, std::string_view model_id, std::string_view model_version,
                            std::string_view backend, std::string_view endpoint, bool simulated) {
    auto record = build_provenance(execution_mode, actual_target, fallback_triggered, cloud_authorized, model_id,
                                   model_version, backend);
    // Adds one key and overwrites another: build_provenance has already set `simulated` to false,
    // so the caller's value must be assigned after it.
    record["endpoint"] = endpoint;
    record["simulated"] = simulated;
    return record;
}

std::uint64_t latency_ms(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    // A `start` that is not in the past gives 0; without this test a negative count would wrap to
    // a huge unsigned number. An elapsed 2.9 ms gives 2.
    return elapsed.count() <= 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

CapabilityAnswer success_answer(std::string_view capability, CapabilityOutput output, json provenance,
                                std::optional<json> memory, Clock::time_point start, std::size_t peer_bytes) {
    CapabilityAnswer answer(json{{"ok", true}, {"capability", capability}, {"provenance", std::move(provenance)}});
    if (auto* value = std::get_if<json>(&output)) answer.value["output"] = std::move(*value);
    else answer.handed_on = std::move(std::get<AnswerSlices>(output));
    if (memory) answer.value["memory"] = std::move(*memory);
    answer.value["latencyMs"] = latency_ms(start);
    answer.peer_bytes = peer_bytes;
    return answer;
}

std::string CapabilityAnswer::text() const {
    if (!handed_on) return common::to_json_text(value);
    std::string out;
    out.reserve(handed_on->size_bound() + 4096);
    out.push_back('{');
    bool first = true, output_written = false;
    const auto separate = [&] {
        if (!first) out.push_back(',');
        first = false;
    };
    const auto write_output = [&] {
        separate();
        out.append("\"output\":");
        handed_on->write(out);
        output_written = true;
    };
    for (const auto& [key, item] : value.items()) {
        if (!output_written && key > "output") write_output();
        separate();
        common::append_json_text(out, json(key));
        out.push_back(':');
        common::append_json_text(out, item);
    }
    if (!output_written) write_output();
    out.push_back('}');
    return out;
}

json failure_answer(std::string_view capability, std::string_view code, std::string_view message,
                    std::optional<json> provenance, std::optional<json> memory, Clock::time_point start) {
    json answer = {{"ok", false}, {"capability", capability}, {"errorCode", code}, {"errorMessage", message}};
    // Absent parts leave their key out altogether, so readers must test for the key and not expect
    // null.
    if (provenance) answer["provenance"] = std::move(*provenance);
    if (memory) answer["memory"] = std::move(*memory);
    answer["latencyMs"] = latency_ms(start);
    return answer;
}

}  // namespace ternivaldo::runtime
