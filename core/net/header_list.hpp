// The elements of one HTTP list field value: "a, b,,c" is "a", "b", "" and "c". Each element
// is cut at the commas and trimmed of spaces and tabs (the optional white space around them).
// Empty elements stay, for the callers that must refuse them (a length); the others skip them.
// An empty value is one empty element.
#pragma once
#include <string_view>
#include <vector>

namespace ternivaldo::net {

std::vector<std::string_view> list_elements(std::string_view value);

// The value trimmed of spaces and tabs at both ends.
std::string_view trim_optional_white_space(std::string_view text);

}  // namespace ternivaldo::net
