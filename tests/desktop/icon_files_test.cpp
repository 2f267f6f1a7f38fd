// The icon files the bundlers take, as scripts/make-icons draws them: a 256-pixel PNG, an ICO
// whose largest image is 256 pixels, and an ICNS whose one entry is that PNG.
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const std::string kIcons = TERNIVALDO_SOURCE_DIR "/desktop/icons/";

// Reads two bytes, low one first: 00 01 gives 256. The casts keep a byte of 0x80 or more from
// turning negative where char is signed. The caller must have checked the length.
std::uint32_t le16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
// High byte first: 00 00 01 00 gives 256.
std::uint32_t be32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(IconFiles, PngIsA256PixelImageWithAlpha) {
    const auto png = ternivaldo::testing::read_file(kIcons + "icon.png");
    // 33 bytes cover the 8-byte signature and the complete IHDR chunk of 25, so the fixed offsets
    // below are in range.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(std::make_pair(be32(png, 16), be32(png, 20)), std::make_pair(256u, 256u));
    EXPECT_EQ(png[24], 8) << "8 bits a sample";
    EXPECT_EQ(png[25], 6) << "RGBA";
}

TEST(IconFiles, IcoHoldsSizesUpTo256) {
    const auto ico = ternivaldo::testing::read_file(kIcons + "icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le16(ico, 0), 0u);
    EXPECT_EQ(le16(ico, 2), 1u) << "an icon, not a cursor";
    const auto count = le16(ico, 4);
    // The header takes 6 bytes and each directory entry 16; with this length assured, the loop can
    // index every entry.
    ASSERT_GE(ico.size(), 6u + 16u * count);
    bool has_256 = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto at = 6 + 16 * i;
        // A width byte of 0 means 256.
        has_256 = has_256 || (ico[at] == 0 && ico[at + 1] == 0);
    }
    EXPECT_GE(count, 2u);
    EXPECT_TRUE(has_256);
}

TEST(IconFiles, IcnsCarriesThePngWhole) {
    const auto icns = ternivaldo::testing::read_file(kIcons + "icon.icns");
    const auto png = ternivaldo::testing::read_file(kIcons + "icon.png");
    ASSERT_GE(icns.size(), 16u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    EXPECT_EQ(icns.substr(8, 4), "ic08");
    // The entry length includes its own 8-byte header, and the file header takes another 8, so the
    // PNG starts at byte 16.
    EXPECT_EQ(be32(icns, 12), png.size() + 8);
    EXPECT_EQ(icns.substr(16), png);
}

}  // namespace
