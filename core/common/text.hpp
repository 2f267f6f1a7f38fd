// Unicode text helpers: White_Space trimming and splitting, UTF-8 checks and lossy decoding,
// code-point truncation, full lower-casing, and the few ASCII-only comparisons protocols need.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::common {

// The Unicode White_Space property (ASCII space and controls, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// Removes White_Space code points at both ends (or one end). Broken UTF-8 is never trimmed.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);

// The trimmed text when something is left after trimming, else none.
std::optional<std::string> non_blank(const std::optional<std::string>& text);
std::optional<std::string> non_blank(std::string_view text);
// Without these, a std::string or a literal would convert equally well to both forms above.
inline std::optional<std::string> non_blank(const std::string& text) { return non_blank(std::string_view(text)); }
inline std::optional<std::string> non_blank(const char* text) { return non_blank(std::string_view(text)); }

// Pieces between runs of White_Space, as views into `text`; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Removes every '/' at the end ("a//" -> "a", "///" -> "").
std::string_view strip_trailing_slashes(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Bytes of the well-formed UTF-8 sequence that starts at `index`; 0 when it is broken.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t index);
void append_utf8(std::string& out, char32_t code_point);
// Each ill-formed sequence becomes U+FFFD, one per maximal subpart (the WHATWG decoder).
std::string lossy_utf8(std::string_view bytes);
std::size_t count_code_points(std::string_view utf8);
// At most `max_code_points` code points of valid UTF-8, never cutting one in half.
std::string truncate_code_points(std::string_view utf8, std::size_t max_code_points);

// Full Unicode lower-case mapping with the root locale (final sigma, "İ" -> "i̇", "ẞ" -> "ß").
// Broken UTF-8 is decoded lossily first.
std::string to_lower(std::string_view utf8);

std::string ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

}  // namespace ternivaldo::common
