/*
 * Checks digests, hex, base64, random bytes and clock conversion. Streaming and file hashing are
 * compared with the one-shot hash, which is itself tied to two fixed digests.
 */
#include "core/common/hash.hpp"
#include "core/common/time.hpp"
#include "tests/support/temp_dir.hpp"
#include <gtest/gtest.h>

namespace {
using namespace ternivaldo::common;

TEST(Hash, Sha256KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 streaming;
    streaming.update("a");
    // An empty update in the middle must not change the digest, as the pieces still add up to
    // "abc".
    streaming.update("");
    streaming.update("bc");
    EXPECT_EQ(streaming.finish_hex(), sha256_hex("abc"));
    streaming.update("abc");  // starts over after a digest
    EXPECT_EQ(streaming.finish_hex(), sha256_hex("abc"));
}

TEST(Hash, Sha256OfFile) {
    ternivaldo::testing::TempDir dir;
    const std::string big(200'000, 'x');
    EXPECT_EQ(sha256_file_hex(dir.write("big.bin", big)).value(), sha256_hex(big));
    EXPECT_FALSE(sha256_file_hex(dir / "missing.bin"));
}

TEST(Hash, HexAndBase64) {
    // The length is given because a view made from the literal alone would stop at the zero byte.
    EXPECT_EQ(hex_lower(std::string_view("\x00\x9f\xff", 3)), "009fff");
    struct Base64Case {
        std::string_view bytes, text;
    };
    const Base64Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), std::string(c.bytes));
    }
    // Decoding is strict. "Zg" lacks its padding, and "Zh==" has leftover bits that are not zero:
    // "h" stands for 33, binary 100001, of which only the top two bits belong to the byte.
    for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm9-", "=Zm9", "Zg==Zg=="})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Hash, RandomBytesDiffer) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    EXPECT_NE(random_bytes(16), random_bytes(16));
    const std::string nonce = random_nonce();
    // 16 bytes make six groups of up to three, at four characters each: 24.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(base64_decode(nonce)->size(), 16u);
}

TEST(Time, ClockBefore1970CountsAsZero) {
    using namespace std::chrono;
    // The results are unsigned, so five seconds before the epoch would wrap to a huge number if it
    // were not held at zero.
    const system_clock::time_point before = system_clock::time_point{} - seconds(5);
    EXPECT_EQ(unix_millis_at(before), 0u);
    EXPECT_EQ(unix_seconds_at(before), 0u);
    const system_clock::time_point at = system_clock::time_point{} + milliseconds(1'700'000'000'123);
    EXPECT_EQ(unix_millis_at(at), 1'700'000'000'123u);
    EXPECT_EQ(unix_seconds_at(at), 1'700'000'000u);
    EXPECT_GT(now_unix_millis(), 1'700'000'000'000u);
}

}  // namespace
