#include "core/gateway/config.hpp"

#include "core/common/constants.hpp"
#include "core/common/text.hpp"


namespace ternivaldo::gateway {

namespace {

// Used by ollama_base_url alone; CoreConfig::ollama_host stays empty when the variable is unset.
constexpr std::string_view kDefaultOllama = "http://127.0.0.1:11434";

// The value, untrimmed, when it is not blank.
std::optional<std::string> untrimmed(const EnvLookup& env, std::string_view name) {
    auto value = env_text(env, name);
    if (!value || common::is_blank(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> trimmed(const EnvLookup& env, std::string_view name) {
    auto value = env_text(env, name);
    if (!value || common::is_blank(*value)) return std::nullopt;
    return std::string(common::trim(*value));
}

// trimmed gives no value for blank text, so a path returned here is never empty.
std::optional<std::filesystem::path> trimmed_path(const EnvLookup& env, std::string_view name) {
    auto value = trimmed(env, name);
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
}

// Trimmed, slashes stripped; a value of only "/" counts as absent.
std::optional<std::string> base_url(const EnvLookup& env, std::string_view name) {
    auto value = trimmed(env, name);
    if (!value) return std::nullopt;
    std::string stripped(common::strip_trailing_slashes(*value));
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

std::string with_http_scheme(std::string_view value) {
    std::string stripped(common::strip_trailing_slashes(value));
    if (value.starts_with("http://") || value.starts_with("https://")) return stripped;
    return "http://" + stripped;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after every digit keeps the value at 65535 or less before the next
        // multiplication, so text of any length cannot overflow it. "70000" is refused at its
        // fifth digit, while leading zeros just leave the value at 0.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

CoreConfig CoreConfig::defaults() {
    CoreConfig config;
    config.update_manifest_url = std::string(kDefaultUpdateManifestUrl);
    config.version = std::string(kAppVersion);
    return config;
}

CoreConfig CoreConfig::from_env(const EnvLookup& env) {
    CoreConfig config = defaults();
    if (auto v = untrimmed(env, "TERNIVALDO_CORE_HOST")) config.host = *v;
    if (auto v = env_text(env, "TERNIVALDO_CORE_PORT"))
        if (auto port = parse_port(*v)) config.port = *port;
    if (auto v = untrimmed(env, "TERNIVALDO_API_UPSTREAM")) config.api_upstream = common::strip_trailing_slashes(*v);
    if (auto v = env_text(env, "TERNIVALDO_WEB_UPSTREAM")) {
        if (common::is_blank(*v)) config.web_upstream.reset();
        else config.web_upstream = std::string(common::strip_trailing_slashes(*v));
    }
    if (auto v = untrimmed(env, "TERNIVALDO_STATIC_WEB_DIR")) config.static_web_dir = std::filesystem::path(*v);
    if (auto v = untrimmed(env, "TERNIVALDO_UPDATE_MANIFEST_URL")) config.update_manifest_url = *v;
    if (auto v = trimmed(env, "OLLAMA_HOST")) config.ollama_host = with_http_scheme(*v);
    config.cloud_base_url = base_url(env, "TERNIVALDO_CLOUD_BASE_URL");
    config.cloud_api_key = trimmed(env, "TERNIVALDO_CLOUD_API_KEY");
    config.private_ai_base_url = base_url(env, "TERNIVALDO_PRIVATE_AI_BASE_URL");
    config.update_download_dir = trimmed_path(env, "TERNIVALDO_UPDATE_DOWNLOAD_DIR");
    config.web_hotfix_dir = trimmed_path(env, "TERNIVALDO_WEB_HOTFIX_DIR");
    config.knowledge_db = trimmed_path(env, "TERNIVALDO_KNOWLEDGE_DB");
    return config;
}

std::string ollama_base_url(const EnvLookup& env) {
    // Blankness is judged on the trimmed value, but the untrimmed value is what is used.
    if (auto v = untrimmed(env, "OLLAMA_HOST")) return with_http_scheme(*v);
    return std::string(kDefaultOllama);
}

}  // namespace ternivaldo::gateway
