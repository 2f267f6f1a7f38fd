/*
 * Reads named arguments out of a command's JSON and separates three outcomes: a value, an absent
 * value, and an error text for a value of the wrong type. One template does the lookup and the
 * type check for strings and booleans alike. The required variant builds on the optional one and
 * turns absence into an error as well.
 */
#include "desktop/src/command_args.hpp"

#include "desktop/webview/webview.hpp"

namespace ternivaldo::desktop {
namespace {

std::string describe(const nlohmann::json& v) {
    // Runs only in the branches that quote the value, so arrays and objects are never written out.
    // The replace handler matters because the default one throws on invalid UTF-8, which would
    // turn an error message into an exception.
    auto text = [&] { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + text() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + text() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + text() + "`";
        case nlohmann::json::value_t::string: return "string " + text();
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const nlohmann::json& args, std::string_view command,
                                                          std::string_view key, bool (nlohmann::json::*is)() const,
                                                          std::string_view expected) {
    auto it = args.find(key);
    // Two layers are returned: an empty optional inside a successful result means absent, which is
    // not an error.
    if (it == args.end() || it->is_null()) return std::optional<T>{};
    // Checking the type first means the conversion below cannot throw for a mismatch; the number 5
    // given for a string is reported as "invalid type: integer `5`, expected a string".
    if (!((*it).*is)())
        return std::unexpected(webview::invalid_argument_message(
            command, key, "invalid type: " + describe(*it) + ", expected " + std::string(expected)));
    return it->template get<T>();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> optional_string_arg(const nlohmann::json& args,
                                                                           std::string_view command,
                                                                           std::string_view key) {
    return optional_arg<std::string>(args, command, key, &nlohmann::json::is_string, "a string");
}

std::expected<std::optional<bool>, std::string> optional_bool_arg(const nlohmann::json& args,
                                                                  std::string_view command, std::string_view key) {
    return optional_arg<bool>(args, command, key, &nlohmann::json::is_boolean, "a boolean");
}

std::expected<std::string, std::string> required_string_arg(const nlohmann::json& args, std::string_view command,
                                                            std::string_view key) {
    auto value = optional_string_arg(args, command, key);
    if (!value) return std::unexpected(value.error());
    // An explicit null ends up here too, and is reported as a missing key.
    if (!*value)
        return std::unexpected(webview::invalid_argument_message(command, key, "missing required key " + std::string(key)));
    return std::move(**value);
}

}  // namespace ternivaldo::desktop
