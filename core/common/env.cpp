/*
 * Reads variables from the process environment and picks the temporary folder through whichever
 * lookup the caller passes, treating an empty TMPDIR as unset.
 */
#include "core/common/env.hpp"

#include <cstdlib>

namespace ternivaldo {

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::filesystem::path temp_dir(const EnvLookup& env) {
    if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

}  // namespace ternivaldo
