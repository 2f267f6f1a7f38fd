/*
 * Decodes UTF-8 by hand for trimming, splitting, checking and repairing text, and leaves only
 * non-ASCII lower-casing to ICU. decode_at is the base: it accepts one well-formed sequence or
 * reports kInvalid with length 1, so loops over broken input still advance. Trimming walks forward
 * with it from the start and, through decode_before, backward from the end. Functions that return
 * string_views point into the caller's text, which has to outlive the result. Counting and
 * truncation only tell continuation bytes from others and expect valid UTF-8.
 */
#include "core/common/text.hpp"
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <memory>

namespace ternivaldo::common {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;
    std::size_t length;
};

// One well-formed UTF-8 sequence at `i`, or kInvalid with length 1.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    // These limits hold for the first continuation byte only. E0 and F0 raise the lower one to bar
    // overlong forms, ED lowers the upper one to bar surrogates, and F4 lowers it to stay within
    // U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
    } else {
        return {kInvalid, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {kInvalid, 1};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lower || b > upper) return {kInvalid, 1};
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC,
        // with length 3.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

// The code point that ends just before `end`, with its length; kInvalid when broken.
Decoded decode_before(std::string_view s, std::size_t end) {
    // Needs `end` above 0. The loop steps back over at most three continuation bytes to a possible
    // lead byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(s, start);
    // The sequence has to end exactly at `end`: in "a" followed by a stray 0x80, the decode finds
    // "a" with length 1, one byte short, so the tail counts as broken.
    if (d.cp == kInvalid || start + d.length != end) return {kInvalid, 1};
    return d;
}

// Leaves bytes from 0x80 up alone, so UTF-8 sequences survive, and does not depend on the C
// locale.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (d.cp == kInvalid || !is_white_space(d.cp)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const Decoded d = decode_before(text, end);
        if (d.cp == kInvalid || !is_white_space(d.cp)) break;
        end -= d.length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::optional<std::string> non_blank(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_blank(std::string_view(*text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0, start = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (d.cp != kInvalid && is_white_space(d.cp)) {
            // A second white space in a row finds `i` equal to `start`, so no empty piece arises:
            // " a  b" gives "a" and "b".
            if (i > start) pieces.push_back(text.substr(start, i - start));
            i += d.length;
            start = i;
        } else {
            i += d.length;
        }
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// `cp` is not checked, so callers must pass a Unicode scalar value; U+FFFD, for example, takes the
// third branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t index) {
    const Decoded d = decode_at(bytes, index);
    return d.cp == kInvalid ? 0 : d.length;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_at(bytes, i);
        if (d.cp == kInvalid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_at(bytes, i);
        if (d.cp != kInvalid) {
            out.append(bytes.substr(i, d.length));
            i += d.length;
            continue;
        }
        // A maximal subpart: the lead byte and the continuation bytes that were still allowed.
        append_utf8(out, 0xFFFD);
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // decode_at gives length 1 for every failure, so the same limits are applied again to find
        // how much to skip; both places have to agree. E2 82 41 skips two bytes for one U+FFFD and
        // keeps the "A"; E0 80 fails at once on 80, so each byte gets its own U+FFFD.
        std::size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 1 : b0 >= 0xE0 && b0 <= 0xEF ? 2 : b0 >= 0xF0 && b0 <= 0xF4 ? 3 : 0;
        unsigned char lower = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
        unsigned char upper = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
        std::size_t k = 1;
        while (k <= need && i + k < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (b < lower || b > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++k;
        }
        i += k;
    }
    return out;
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string truncate_code_points(std::string_view utf8, std::size_t max_code_points) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        // Tested at the start of the next code point, so the last kept one has all its bytes:
        // "aéb" with a limit of 2 is cut at byte 3, giving "aé".
        if (seen == max_code_points) return std::string(utf8.substr(0, i));
        ++seen;
    }
    return std::string(utf8);
}

std::string to_lower(std::string_view utf8) {
    // ASCII text, the common case, never needs the Unicode tables.
    std::string out(utf8);
    bool ascii = true;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        c = ascii_lower_char(c);
    }
    if (ascii) return out;
    std::string repaired;
    if (!is_valid_utf8(utf8)) {
        repaired = lossy_utf8(utf8);
        utf8 = repaired;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no Turkish or Lithuanian tailoring. One map per thread, opened once.
    thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
        ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
    // The map is opened once per thread, so if that failed, every later non-ASCII call on the
    // thread returns here with its case unchanged.
    if (!map) return std::string(utf8);
    // Lower-casing can lengthen text ("İ" grows from 2 bytes to 3), hence the spare room: 100
    // bytes get 158. If that is too little, ICU reports the length needed and the second attempt
    // uses exactly that.
    out.resize(utf8.size() + utf8.size() / 2 + 8);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU does nothing when handed a failed status, so the overflow of the first attempt has
        // to be cleared.
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                               static_cast<int32_t>(utf8.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // A result that fills the buffer exactly, with no room for a NUL, is only a warning and
        // passes this test.
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(utf8);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so texts of different sizes can never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

}  // namespace ternivaldo::common
