/*
 * Runs one table of escaped texts through percent_decode twice, once with the default plus
 * handling and once with PlusSign::space.
 */
#include "core/common/percent_decode.hpp"
#include <gtest/gtest.h>

namespace {
using namespace ternivaldo::common;

struct DecodeCase {
    std::string_view text;
    std::string_view path;  // PlusSign::kept
    std::string_view form;  // PlusSign::space
};
// Decoding is a single pass: "%2541" gives "%41", not "A". An escaped plus stays a plus in both
// modes, so "%2B+" ends as "+ " for forms.
constexpr DecodeCase kCases[] = {
    {"a%20b", "a b", "a b"},
    {"%41%62%7a%7A", "Abzz", "Abzz"},
    {"a+b", "a+b", "a b"},
    {"%2B+", "++", "+ "},
    {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
    {"%ff%C3%A9", "\xFF\xC3\xA9", "\xFF\xC3\xA9"},
    // Escapes without two hex digits stay as written, also at the very end.
    {"%", "%", "%"},
    {"%4", "%4", "%4"},
    {"%41", "A", "A"},
    {"%g1%1g", "%g1%1g", "%g1%1g"},
    {"100%", "100%", "100%"},
    {"%%41", "%A", "%A"},
    {"%2541", "%41", "%41"},
};

TEST(PercentDecode, PathsAndFormFields) {
    for (const auto& c : kCases) {
        EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
        EXPECT_EQ(percent_decode(c.text, PlusSign::space), c.form) << c.text;
    }
}

}  // namespace
