/*
 * Runs HTML pages through prepare_page, which fills in placeholders, puts a nonce attribute on
 * style tags and hands back the page's inline script. Malformed pages and unknown placeholders
 * raise an exception. The SHA-256 helper is checked against known digests.
 */
#include "desktop/appconfig/asset_pipeline.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace ta = ternivaldo::appconfig;

TEST(AssetPipeline, SubstitutesHashesAndMarksStyles) {
    auto page = ta::prepare_page(
        "<html><head><STYLE>a{}</STYLE><style nonce=\"__TERNIVALDO_STYLE_NONCE__\">b{}</style>"
        "<script src=\"x.js\"></script></head><body data-v=\"__TERNIVALDO_VERSION__\">"
        "<script>const cn = \"__TERNIVALDO_CLOUD_ORIGIN_CN__\"; window.__TERNIVALDO__;</script></body></html>",
        "/index.html");
    // Tag names match in any case, and a style that already has a nonce gets no second one. The
    // nonce placeholder and window.__TERNIVALDO__ stay as they are.
    EXPECT_EQ(page.html,
              "<html><head><STYLE nonce=\"__TERNIVALDO_STYLE_NONCE__\">a{}</STYLE>"
              "<style nonce=\"__TERNIVALDO_STYLE_NONCE__\">b{}</style>"
              "<script src=\"x.js\"></script></head><body data-v=\"0.3.17\">"
              "<script>const cn = \"https://cn.ternivaldo.example\"; window.__TERNIVALDO__;</script></body></html>");
    // The script is returned after substitution; a hash of the earlier text would not match the
    // page.
    EXPECT_EQ(page.inline_script, "const cn = \"https://cn.ternivaldo.example\"; window.__TERNIVALDO__;");
    EXPECT_EQ(ta::sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(ta::sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(AssetPipeline, FaultsFailTheBuild) {
    const char* faults[] = {
        "<script>a()</script><script>b()</script>",
        "<script type=\"module\">a()</script><script>b()</script>",
        "<p>__TERNIVALDO_NO_SUCH_THING__</p>",
        "<script>never closed",
        "<style never closed",
    };
    for (const char* html : faults) EXPECT_THROW(ta::prepare_page(html, "/index.html"), std::runtime_error) << html;
    // A tag that merely starts with "script" does not count as one.
    EXPECT_FALSE(ta::prepare_page("<p>no script</p><scripts></scripts>", "/x.html").inline_script);
}
