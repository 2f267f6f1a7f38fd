/*
 * Decodes in a single left-to-right pass, so decoded output is never decoded again: "%2541"
 * becomes "%41".
 */
#include "core/common/percent_decode.hpp"

namespace ternivaldo::common {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text; a trailing "%4" is copied as written.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // Only a literal plus gets here, so "%2B" stays "+" even with PlusSign::space.
        out.push_back(c == '+' && plus == PlusSign::space ? ' ' : c);
    }
    return out;
}

}  // namespace ternivaldo::common
