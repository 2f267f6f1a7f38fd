/*
 * Covers the text helpers for trimming, splitting, UTF-8 repair, code point counting and
 * lower-casing. Inputs are written as raw bytes, so multi-byte characters and broken sequences are
 * visible in the test itself. White space and full lower-casing follow Unicode, while the ascii_
 * functions change or match ASCII letters only.
 */
#include "core/common/text.hpp"
#include <gtest/gtest.h>

namespace {
using namespace ternivaldo::common;

TEST(Text, TrimsEveryWhiteSpaceCodePoint) {
    const std::string_view spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0",
                                       "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                       "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto ws : spaces) {
        // The separator in the middle must survive, since trimming touches only the two ends.
        const std::string text = std::string(ws) + "a" + std::string(ws) + "b" + std::string(ws);
        EXPECT_EQ(trim(text), std::string("a") + std::string(ws) + "b") << text;
        EXPECT_TRUE(is_blank(ws));
    }
    // Look-alikes that are not White_Space stay: zero-width space, BOM, U+180E, U+200B.
    for (std::string_view kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"})
        EXPECT_EQ(trim(kept), kept);
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
    // Broken UTF-8 at an end is content, not space.
    EXPECT_EQ(trim(" \xA0 "), "\xA0");
    EXPECT_EQ(trim("\xC2"), "\xC2");
}

TEST(Text, NonBlank) {
    // The value comes back trimmed as well as checked, and text made only of white space counts as
    // absent, just like an empty optional.
    EXPECT_EQ(non_blank(std::optional<std::string>(" \xE3\x80\x80key\xC2\xA0")), "key");
    EXPECT_EQ(non_blank(std::optional<std::string>("\xE2\x80\xA8 \t")), std::nullopt);
    EXPECT_EQ(non_blank(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(non_blank(std::string_view("")), std::nullopt);
    EXPECT_EQ(non_blank(std::string(" a ")), "a");
    EXPECT_EQ(non_blank("\t"), std::nullopt);
}

TEST(Text, SplitsAtRunsOfWhiteSpace) {
    // A run of mixed separators, here two ideographic spaces and a plain one, makes a single
    // break, and leading or trailing space adds no empty pieces.
    EXPECT_EQ(split_white_space("  a b\xE3\x80\x80\xE3\x80\x80 c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_white_space(" \t ").empty());
    EXPECT_EQ(split_white_space("x"), (std::vector<std::string_view>{"x"}));
}

TEST(Text, StripsTrailingSlashes) {
    EXPECT_EQ(strip_trailing_slashes("http://h/a//"), "http://h/a");
    // Slashes are removed until none is left at the end, so a text of nothing but slashes becomes
    // empty.
    EXPECT_EQ(strip_trailing_slashes("///"), "");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    struct LossyCase {
        std::string_view bytes;
        std::string_view text;
    };
    // A replacement stands for the longest start of a sequence that could still have become valid.
    // In the last case F1 80 80, E1 80 and C2 are three such starts, so six bytes give three
    // replacements. ED A0 80 gives three because A0 can never follow ED, which leaves each byte
    // alone.
    const LossyCase cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},          // truncated sequence: one replacement
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},              // truncated at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte on its own
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF1\x80\x80\xE1\x80\xC2", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.text);
        // Input is valid exactly when the repair changes nothing, which ties the two functions
        // together.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(Text, TruncatesByCodePoints) {
    // The limit counts code points, not bytes: these six take ten bytes, and the four-byte emoji
    // is kept whole while the "!" is dropped.
    EXPECT_EQ(truncate_code_points("h\xC3\xA9llo\xF0\x9F\x98\x80!", 6), "h\xC3\xA9llo\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_code_points("abc", 10), "abc");
    EXPECT_EQ(truncate_code_points("abc", 0), "");
    EXPECT_EQ(count_code_points("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Text, FullLowerCaseWithRootLocale) {
    struct LowerCase {
        std::string_view in;
        std::string_view out;
    };
    const LowerCase cases[] = {
        {"Hello WORLD", "hello world"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
        {"\xCE\xA3\xCE\x91 \xCE\xA3", "\xCF\x83\xCE\xB1 \xCF\x83"},                  // ΣΑ Σ: not final
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                     // İ -> i + U+0307
        {"I", "i"},                                                                  // no Turkish dotless i
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                                // ẞ -> ß
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {"A\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, AsciiOnlyComparisons) {
    EXPECT_EQ(ascii_lower("WebSocket \xC3\x89"), "websocket \xC3\x89");
    EXPECT_TRUE(equals_ascii_ci("WebSocket", "websocket"));
    EXPECT_FALSE(equals_ascii_ci("websocket", "websockets"));
    // These are the upper and lower case of the same letter, yet they differ here because only
    // ASCII letters are folded.
    EXPECT_FALSE(equals_ascii_ci("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(starts_with_ascii_ci("Bearer abc", "bearer "));
    // A text shorter than the prefix is no match, even though all its letters agree.
    EXPECT_FALSE(starts_with_ascii_ci("Bear", "bearer "));
}

}  // namespace
