// The standard reason phrase of an HTTP status code ("Not Found" for 404).
#pragma once
#include <optional>
#include <string_view>

namespace ternivaldo::net {

// None for a code without a registered phrase.
std::optional<std::string_view> reason_phrase(unsigned status);

// The phrase, or "<unknown status code>" for a code without one.
std::string_view reason_phrase_or_unknown(unsigned status);

}  // namespace ternivaldo::net
