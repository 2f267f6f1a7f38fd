/*
 * Splits a comma-separated header value into trimmed views that point into the caller's text,
 * which must outlive them.
 */
#include "core/net/header_list.hpp"

namespace ternivaldo::net {

std::string_view trim_optional_white_space(std::string_view text) {
    const auto white = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> elements;
    for (;;) {
        const auto comma = value.find(',');
        // Empty elements are kept: "a, ,b" gives "a", "" and "b", and an empty value gives one
        // empty element.
        elements.push_back(trim_optional_white_space(value.substr(0, comma)));
        if (comma == std::string_view::npos) return elements;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace ternivaldo::net
