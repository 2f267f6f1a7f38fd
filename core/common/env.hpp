// Environment lookups passed in as a function, so code that reads variables can be tested
// with a table instead of changing the process environment.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo {

// The raw bytes of a variable, absent when it is unset. Not necessarily UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_env(std::string_view name);

// A variable as text: one that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);
// `env` with that rule applied to every variable it gives.
EnvLookup text_env(EnvLookup env);

// The system's temporary folder as `env` sees it: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env = process_env);

}  // namespace ternivaldo
