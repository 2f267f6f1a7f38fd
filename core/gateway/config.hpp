// The core's settings, read once from the environment at start (no configuration file).
#pragma once
#include "core/common/env.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::gateway {

struct CoreConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string api_upstream = "http://127.0.0.1:3200";
    std::optional<std::string> web_upstream = "http://127.0.0.1:3100";
    std::optional<std::filesystem::path> static_web_dir;
    std::string update_manifest_url;
    std::optional<std::string> ollama_host;
    std::optional<std::string> cloud_base_url;
    std::optional<std::string> cloud_api_key;
    std::optional<std::string> private_ai_base_url;
    std::optional<std::filesystem::path> update_download_dir;
    std::optional<std::filesystem::path> web_hotfix_dir;
    std::optional<std::filesystem::path> knowledge_db;
    std::string version;

    // The built-in defaults.
    static CoreConfig defaults();
    // The defaults overlaid with the environment; never fails.
    static CoreConfig from_env(const EnvLookup& env = process_env);
};

// "+8080" and "008080" parse; blanks, signs other than one leading "+", and values above
// 65535 do not.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The Ollama base URL, read afresh from OLLAMA_HOST at every call.
std::string ollama_base_url(const EnvLookup& env = process_env);

}  // namespace ternivaldo::gateway
