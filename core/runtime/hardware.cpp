/*
 * Probes the machine's installed memory and processor name and turns them into two JSON answers, a
 * hardware profile and a list of local models to install. Both answers go through the same two
 * probes, and each probe has a fallback, so a failed query still gives a usable result. The tier
 * words differ, though: the profile sorts memory into four labels, the recommendation into three
 * of its own. Nothing is stored here between calls.
 */
#include "core/runtime/hardware.hpp"

#include <cmath>
#include <limits>

#include "core/common/text.hpp"
#include "core/platform/system_info.hpp"

namespace ternivaldo::runtime {

namespace {

constexpr std::string_view kOs = "windows";
constexpr std::string_view kArch = "x86_64";

// Takes one optional plus sign and then digits only; "+", "-5" and "1 2" all come back absent.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, so `value` cannot wrap. With 1844674407370955161 read
        // so far, a next digit 5 reaches exactly the 64-bit maximum and passes, while a 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A failed query and unreadable output both count as 16 GB, which lands in the standard class of
// either scale. A readable "0" is no fault: it stays 0 and gives the lowest class.
std::uint64_t probe_ram_gb() {
    auto output = platform::installed_memory_output();
    if (!output) return kFallbackRamGb;
    return parse_installed_memory_gib(*output).value_or(kFallbackRamGb);
}

struct ChatModel {
    std::string_view tier, id, size, reason_zh, reason_en;
};

constexpr ChatModel kHigh{"high", "qwen3.5:9b", "~6.0 GB",
                          "32GB+ 大内存高性能芯片，推荐 9B 主模型以获得接近云端的推理质量",
                          "32GB+ RAM detected — 9B model recommended for near-cloud reasoning quality"};
constexpr ChatModel kStandard{"standard", "qwen3.5:4b", "~2.5 GB",
                              "16GB 主流内存，推荐 4B 均衡模型（流畅运行不占满内存）",
                              "16GB RAM detected — 4B balanced model recommended for smooth local speed"};
constexpr ChatModel kLight{"light", "qwen3.5:2b", "~1.4 GB",
                           "内存小于 16GB，推荐 2B 超轻量模型保证系统流畅不卡顿",
                           "Under 16GB RAM — 2B ultra-light model recommended to keep your machine fast"};

nlohmann::json recommendation_entry(std::string_view id, std::string_view role,
                                    std::string_view size, std::string_view reason_zh,
                                    std::string_view reason_en) {
    return {{"id", id},          {"reason_en", reason_en}, {"reason_zh", reason_zh},
            {"required", true}, {"role", role},           {"size", size}};
}

}  // namespace

// Tests run from the largest bound down, so the first match wins: 31 is still standard, 32 is pro.
std::string_view hardware_tier_for(std::uint64_t ram_gb) {
    if (ram_gb >= 64) return kTierStudio;
    if (ram_gb >= 32) return kTierPro;
    if (ram_gb >= 16) return kTierStandard;
    return kTierLite;
}

std::optional<std::uint64_t> parse_installed_memory_gib(std::string_view output) {
    if (!common::is_valid_utf8(output)) return std::nullopt;
    const auto bytes = parse_decimal_u64(common::trim(output));
    if (!bytes) return std::nullopt;
    // Rounding rather than truncating matters because firmware often reserves some memory:
    // 16900000000 bytes are about 15.74 GiB, which becomes 16 and keeps the machine in the 16 GB
    // class.
    const double gib = std::round(static_cast<double>(*bytes) * 0x1p-30);
    // Saturating conversion back to 64 bits.
    if (gib >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(gib);
}

std::string probe_chip(const EnvLookup& env, const std::optional<std::string>& model_name) {
    // The text check is needed because the name ends up in JSON, which must be valid UTF-8.
    if (auto id = env("PROCESSOR_IDENTIFIER"); id && common::is_valid_utf8(*id)) return *id;
    if (model_name) return *model_name;
    return "Windows CPU (" + std::string(kArch) + ")";
}

HardwareProfile detect_hardware_profile(const EnvLookup& env) {
    HardwareProfile profile;
    profile.os = kOs;
    profile.arch = kArch;
    profile.chip = probe_chip(env, platform::processor_model_name());
    profile.ram_gb = probe_ram_gb();
    // Derived from `ram_gb`, so it has to follow the memory probe.
    profile.tier = hardware_tier_for(profile.ram_gb);
    profile.preferred_accelerator = "directml-or-cuda";
    return profile;
}

nlohmann::json hardware_profile_json(const HardwareProfile& profile) {
    return {{"os", profile.os},
            {"arch", profile.arch},
            {"chip", profile.chip},
            {"ramGb", profile.ram_gb},
            {"tier", profile.tier},
            {"preferredAccelerator", profile.preferred_accelerator}};
}

nlohmann::json local_model_recommendation(std::string_view chip, std::uint64_t ram_gb) {
    // There is no step at 64 here: 24 GB gets the standard model, while 32 GB and 128 GB both get
    // the high one.
    const ChatModel& chat = ram_gb >= 32 ? kHigh : ram_gb >= 16 ? kStandard : kLight;
    nlohmann::json models = nlohmann::json::array();
    models.push_back(
        recommendation_entry(chat.id, "chat", chat.size, chat.reason_zh, chat.reason_en));
    // Added whatever the memory size, since semantic search needs it beside the chat model.
    models.push_back(recommendation_entry("qwen3-embedding:0.6b", "embedding", "~0.6 GB",
                                          "本地知识库与白板/对话语义检索必备向量模型",
                                          "Required embedding model for local knowledge & whiteboard search"));
    return {{"arch", kArch},
            {"chip", chip},
            {"os", kOs},
            {"ram_gb", ram_gb},
            {"recommended_models", std::move(models)},
            {"tier", chat.tier}};
}

nlohmann::json recommend_local_models(const EnvLookup& env) {
    return local_model_recommendation(probe_chip(env, platform::processor_model_name()),
                                      probe_ram_gb());
}

}  // namespace ternivaldo::runtime
