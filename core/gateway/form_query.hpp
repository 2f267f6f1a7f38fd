// Lenient application/x-www-form-urlencoded decoding of a URL query, for routes that take
// their parameters as a name-to-value map.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::gateway {

// "+" is a space, valid percent escapes are decoded, an invalid escape stays as written, and
// bytes that are not UTF-8 become U+FFFD. A repeated name keeps its last value; empty pairs
// are skipped. Never fails.
std::map<std::string, std::string, std::less<>> decode_form_query(std::string_view query);

// The query of a request target ("/path?a=1" -> "a=1"), empty when there is none.
std::string_view target_query(std::string_view target);

// The bearer token of an Authorization value already checked as visible text (header_text):
// the rest after exactly "Bearer " or "bearer ", unchanged; none for any other start.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

}  // namespace ternivaldo::gateway
