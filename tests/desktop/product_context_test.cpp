/*
 * Checks a context built from an icon's bytes as well as the first argument, which is null
 * throughout. The policy, identity, window and scripts are tested with no icon bytes. The last two
 * tests then feed in the icon from the source tree, looking at single pixels of the result, and
 * bytes that give no icon, where a context must still come back.
 */
#include "desktop/appconfig/product_context.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ta = ternivaldo::appconfig;

TEST(AppContext, ContentSecurityPolicy) {
    EXPECT_EQ(ta::content_security_policy(),
              "default-src 'self' http://127.0.0.1:* https://cn.ternivaldo.example https://us.ternivaldo.example; "
              "script-src 'self' 'unsafe-inline' http://127.0.0.1:*; "
              "style-src 'self' 'unsafe-inline' http://127.0.0.1:*; "
              "font-src 'self' data: http://127.0.0.1:*; "
              "img-src 'self' data: blob: http://127.0.0.1:* https:; "
              "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://updates.ternivaldo.example "
              "https://cn.ternivaldo.example https://us.ternivaldo.example; "
              "media-src 'self' blob: http://127.0.0.1:*; "
              "base-uri 'self'; "
              "form-action 'self' http://127.0.0.1:* https://cn.ternivaldo.example https://us.ternivaldo.example; "
              "frame-ancestors 'none'; "
              "object-src 'none'");
}

TEST(AppContext, IdentityWindowAndScripts) {
    // The empty braces stand for no icon bytes; nothing else checked here depends on them.
    auto ctx = ta::create_app_context(nullptr, {});
    EXPECT_EQ(ctx.config.identifier, "com.ternivaldo.local");
    EXPECT_EQ(ctx.config.product_name, "Ternivaldo");
    EXPECT_EQ(ctx.config.version, "0.3.17");
    EXPECT_EQ(std::tie(ctx.package.major, ctx.package.minor, ctx.package.patch), std::make_tuple(0, 3, 17));
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Ternivaldo");
    EXPECT_EQ(std::tie(w.width, w.height), std::make_tuple(1360, 880));
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_TRUE(w.center && w.resizable && w.visible && w.decorations && w.file_drop);
    EXPECT_FALSE(w.maximized || w.fullscreen || w.always_on_top || w.skip_taskbar || w.zoom_hotkeys);
    ASSERT_EQ(ctx.init_scripts.size(), 2u);
    EXPECT_NE(ctx.init_scripts[0].find("__TERNIVALDO__"), std::string::npos);
    EXPECT_NE(ctx.init_scripts[1].find("revealItemInDir"), std::string::npos);
    ASSERT_TRUE(ctx.permissions);
}

// The window icon comes from the icon image the program carries: at the standard size, RGBA,
// transparent outside the rounded square and in the icon's orange where it starts.
TEST(AppContext, WindowIconFromTheCarriedImage) {
    // The folder macro is glued to the path by literal concatenation, so the build has to define
    // it as a quoted string. The emptiness check makes an unread file fail here and not as a
    // missing icon further down.
    const auto image = ternivaldo::testing::read_file(TERNIVALDO_SOURCE_DIR "/desktop/icons/icon.png");
    ASSERT_FALSE(image.empty());
    auto ctx = ta::create_app_context(nullptr, {reinterpret_cast<const unsigned char*>(image.data()), image.size()});
    ASSERT_TRUE(ctx.default_window_icon);
    const auto& icon = *ctx.default_window_icon;
    ASSERT_EQ(std::tie(icon.width, icon.height), std::make_tuple(32, 32));
    // Four bytes for each pixel make 4096; the pixel lookups below index without a check of their
    // own and rely on this size.
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    // Rows follow one another from the top, four bytes a pixel in the order red, green, blue,
    // alpha. Pixel (6, 12) therefore starts at byte (12 * 32 + 6) * 4 = 1560.
    auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the corner is transparent";
    const unsigned char* near_start = pixel(6, 12);
    EXPECT_EQ(near_start[3], 255);
    // Colours are bounded loosely, not matched exactly, so small differences from scaling the
    // image do not fail the test.
    EXPECT_GT(near_start[0], 200) << "orange: much red";
    EXPECT_LT(near_start[2], 120) << "orange: little blue";
}

TEST(AppContext, AnUnreadableIconLeavesTheWindowWithout) {
    // Begins with the eight signature bytes of a real PNG, so it can pass for one until the
    // content after them is read.
    const std::string not_an_image = "\x89PNG\r\n\x1a\n but cut short";
    // The default view has a null pointer and size 0, while the other has 22 bytes; the size
    // printed on failure tells which one it was.
    for (std::string_view bytes : {std::string_view(), std::string_view(not_an_image)}) {
        auto ctx = ta::create_app_context(nullptr, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        EXPECT_FALSE(ctx.default_window_icon) << bytes.size();
    }
}
