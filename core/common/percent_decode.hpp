// Percent-decoding of URL paths and form fields, one decoder for every caller.
#pragma once
#include <string>
#include <string_view>

namespace ternivaldo::common {

// The value of one hexadecimal digit, either case; -1 for any other character.
int hex_digit_value(char c);

enum class PlusSign { kept, space };

// "%XX" becomes its byte; a "%" without two hex digits after it stays as written. Form fields
// (application/x-www-form-urlencoded) also read "+" as a space. The result is bytes, not
// checked UTF-8.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::kept);

}  // namespace ternivaldo::common
