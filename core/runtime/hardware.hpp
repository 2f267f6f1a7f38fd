// The hardware probe (memory tier, processor) and the local model recommendation built on it.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env.hpp"

namespace ternivaldo::runtime {

inline constexpr std::string_view kTierStudio = "studio-64gb";
inline constexpr std::string_view kTierPro = "pro-32gb";
inline constexpr std::string_view kTierStandard = "standard-16gb";
inline constexpr std::string_view kTierLite = "lite-8gb";

// What a memory query that cannot run or prints something unexpected stands for.
inline constexpr std::uint64_t kFallbackRamGb = 16;

struct HardwareProfile {
    std::string os;
    std::string arch;
    std::string chip;
    std::uint64_t ram_gb = 0;
    std::string tier;
    std::string preferred_accelerator;
};

std::string_view hardware_tier_for(std::uint64_t ram_gb);

// The memory query's output (bytes as decimal text) to whole GiB, halves rounded away from
// zero; absent when the text is not UTF-8 or not "+"? digits after trimming.
std::optional<std::uint64_t> parse_installed_memory_gib(std::string_view output);

// PROCESSOR_IDENTIFIER when set and valid text (unchanged), else the system's model name,
// else "Windows CPU (x86_64)".
std::string probe_chip(const EnvLookup& env, const std::optional<std::string>& model_name);

HardwareProfile detect_hardware_profile(const EnvLookup& env = process_env);

// Keys in ascending byte order: arch, chip, os, preferredAccelerator, ramGb, tier.
nlohmann::json hardware_profile_json(const HardwareProfile& profile);

// The recommendation object for a machine; recommend_local_models probes and calls it.
nlohmann::json local_model_recommendation(std::string_view chip, std::uint64_t ram_gb);
nlohmann::json recommend_local_models(const EnvLookup& env = process_env);

}  // namespace ternivaldo::runtime
