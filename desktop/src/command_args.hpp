// Typed access to a command's named JSON arguments. Missing or null counts as absent; a value
// of another type refuses the call with the framework's message naming key and command.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::desktop {

std::expected<std::optional<std::string>, std::string> optional_string_arg(const nlohmann::json& args,
                                                                           std::string_view command,
                                                                           std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool_arg(const nlohmann::json& args,
                                                                  std::string_view command, std::string_view key);
std::expected<std::string, std::string> required_string_arg(const nlohmann::json& args, std::string_view command,
                                                            std::string_view key);

}  // namespace ternivaldo::desktop
