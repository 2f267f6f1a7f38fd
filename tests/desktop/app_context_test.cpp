/*
 * Pins the fixed values that the application context is built with: the content security policy,
 * the identity and version, the single window and the two start scripts. The policy comes from a
 * free function; the rest is read from one context created with a null argument.
 */
#include "desktop/appconfig/app_context.hpp"

#include <gtest/gtest.h>

namespace ta = ternivaldo::appconfig;

// The whole policy is compared as one string, so the order of directives, the spacing and the
// missing semicolon at the end all count. Adjacent literals are joined: connect-src spans two of
// them, and the space closing the first keeps its hosts apart.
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

// The version is held twice, as the text "0.3.17" and as the numbers 0, 3 and 17, so a version
// change must touch both. The size checks are assertions because the lines after them index into
// the lists.
TEST(AppContext, IdentityWindowAndScripts) {
    auto ctx = ta::create_app_context(nullptr);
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
    // The order of the scripts is part of the check: each marker is looked for at its own index,
    // so swapping the two fails.
    EXPECT_NE(ctx.init_scripts[0].find("__TERNIVALDO__"), std::string::npos);
    EXPECT_NE(ctx.init_scripts[1].find("revealItemInDir"), std::string::npos);
    ASSERT_TRUE(ctx.permissions);
}
