/*
 * Pins down the exact text that to_json_text and format_json_double produce, then reads numbers
 * back through std::from_chars and parse_json. Key order follows the document type passed in,
 * numbers switch between plain and exponent layouts, and strings come out as valid UTF-8 even when
 * broken bytes go in. Each test builds its own values and shares nothing with the others.
 */
#include "core/common/json_writer.hpp"
#include "core/common/json_reader.hpp"
#include <gtest/gtest.h>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace {
using namespace ternivaldo::common;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWriter, RecordOrderAgainstSortedKeys) {
    ordered_json record;
    record["status"] = "idle";
    record["version"] = nullptr;
    record["downloaded_bytes"] = 0;
    EXPECT_EQ(to_json_text(record), R"({"status":"idle","version":null,"downloaded_bytes":0})");

    // Plain json sorts keys by byte value, so upper case comes first: B, b, ok outside and Z, a, z
    // inside. The ordered_json above keeps insertion order.
    json free = {{"ok", true}, {"b", {{"z", 1}, {"Z", 2}, {"a", json::array({1, "x"})}}}, {"B", nullptr}};
    EXPECT_EQ(to_json_text(free), R"({"B":null,"b":{"Z":2,"a":[1,"x"],"z":1},"ok":true})");
}

TEST(JsonWriter, Numbers) {
    struct NumberCase {
        json value;
        std::string_view text;
    };
    // f32_shortest keeps the fewest digits that identify the float, so 0.8f gives 0.8, while
    // f32_widened shows the double it converts to, 0.800000011920929. Whole doubles keep ".0", and
    // JSON has no notation for NaN or infinity, hence null.
    const NumberCase cases[] = {
        {120.0, "120.0"},
        {120, "120"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {f32_shortest(0.8f), "0.8"},
        {f32_widened(0.8f), "0.800000011920929"},
        {f32_widened(1.0f / 3.0f), "0.3333333432674408"},
        {f32_shortest(1.0f / 3.0f), "0.33333334"},
        {f32_shortest(16.0f), "16.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e16"},
        {1234567890123456.0, "1234567890123456.0"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-1.25e-7, "-1.25e-7"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {f32_shortest(-std::numeric_limits<float>::infinity()), "null"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.text;
}

// Every layout (plain, leading zeros, trailing zeros, exponent) must read back as the same double.
TEST(JsonWriter, DoublesReadBackExactly) {
    // A xorshift generator with a fixed seed repeats the same values on every run. The seed must
    // not be zero, because zero would only yield zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Half of the values from the whole range, half of them near the layout boundaries.
        const double value = i % 2 ? std::bit_cast<double>(state)
                                   : static_cast<double>(state % 100000) * std::pow(10.0, static_cast<int>(state % 50) - 25);
        if (!std::isfinite(value)) continue;
        const std::string text = format_json_double(value);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Comparing bits also tells -0.0 from 0.0, which == would not.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        const auto parsed = parse_json(text);
        ASSERT_TRUE(parsed && parsed->is_number_float()) << text;
    }
}

TEST(JsonWriter, StringsAreEscapedAndKeptValid) {
    EXPECT_EQ(to_json_text(json("a\"b\\c/\n\t\x01\x7f é")), "\"a\\\"b\\\\c/\\n\\t\\u0001\x7f é\"");
    // Broken UTF-8 (e.g. file content) never makes the output unreadable.
    EXPECT_EQ(to_json_text(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(to_json_text(json{{"k\xC3", 1}}), "{\"k\xEF\xBF\xBD\":1}");
}

}  // namespace
