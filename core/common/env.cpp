/*
 * Reads variables through a lookup function, with wrappers that hide values that are not UTF-8.
 */
#include "core/common/env.hpp"

#include "core/common/text.hpp"

#include <cstdlib>

namespace ternivaldo {

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view may lack. A variable set to nothing
    // gives an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (value && !common::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

EnvLookup text_env(EnvLookup env) {
    return [env = std::move(env)](std::string_view name) { return env_text(env, name); };
}

std::filesystem::path temp_dir(const EnvLookup& env) {
    if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

}  // namespace ternivaldo
