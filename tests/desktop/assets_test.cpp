/*
 * Runs embedded, Brotli-packed assets through the serving function and checks status, body, MIME
 * type and content security policy. A path has to resolve to an asset, with the index page as
 * fallback, and an HTML result gets a per-call nonce in its policy and in the body's placeholder.
 * The nonce value is passed in by the caller, so the expected strings can be written out in full.
 */
#include "desktop/webview/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <regex>

namespace wv = ternivaldo::webview;

namespace {

// Brotli uses size both ways: it goes in as the buffer's capacity and comes back as the number of
// bytes written. The resize drops the unused tail, which is not part of the stream.
std::vector<unsigned char> pack(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

const std::string kIndex = "<style nonce=\"__TERNIVALDO_STYLE_NONCE__\">b{}</style><script>go()</script>index";
const std::string kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; object-src 'none'";

// The byte vectors are declared before assets because members are initialised in declaration order
// and assets is built from them. Only the index page has a script hash registered.
struct Fixture {
    std::vector<unsigned char> index = pack(kIndex), logo = pack("RIFFlogo"), docs = pack("docs page"),
                               about = pack("about page"), broken = {0x1b, 0xff, 0x00, 0x42};
    wv::EmbeddedAssets assets{{{"/index.html", index}, {"/logo.webp", logo}, {"/docs/index.html", docs},
                               {"/about.html", about}, {"/broken.js", broken}},
                              {{"/index.html", {"'sha256-abc='"}}}};
};

}  // namespace

TEST(EmbeddedAssets, PathResolution) {
    Fixture f;
    struct Case { const char* path; const char* body_start; const char* mime; };
    // Paths without a match fall back to the index page, so /studio/board gives 200 and its body.
    // /%6Cogo.webp decodes to /logo.webp, while /%zz is no valid escape and ends at the index.
    const Case cases[] = {
        {"/", "<style", "text/html"},
        {"", "<style", "text/html"},
        {"/index.html", "<style", "text/html"},
        {"/index", "<style", "text/html"},
        {"/logo.webp", "RIFF", "image/webp"},
        {"/%6Cogo.webp", "RIFF", "image/webp"},
        {"/about", "about", "text/html"},
        {"/about/", "about", "text/html"},
        {"/docs", "docs", "text/html"},
        {"/docs/", "docs", "text/html"},
        {"/studio/board", "<style", "text/html"},
        {"/broken.js", "<style", "text/html"},  // a stream that does not decompress counts as missing
        {"/%zz", "<style", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = wv::serve_embedded(f.assets, kPolicy, c.path, 7);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path << ": " << r.body;
        EXPECT_EQ(r.mime, c.mime) << c.path;
    }
    // With no index to fall back on, a miss becomes 404.
    wv::EmbeddedAssets no_index({{"/logo.webp", f.logo}}, {});
    EXPECT_EQ(wv::serve_embedded(no_index, kPolicy, "/missing", 1).status, 404);
}

TEST(EmbeddedAssets, PagesCarryTheHashAndAFreshNonce) {
    Fixture f;
    auto first = wv::serve_embedded(f.assets, kPolicy, "/", 1234567890123456789ull);
    ASSERT_TRUE(first.content_security_policy);
    EXPECT_EQ(*first.content_security_policy,
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-abc='; "
              "style-src 'self' 'nonce-1234567890123456789'; object-src 'none'");
    EXPECT_NE(first.body.find("<style nonce=\"1234567890123456789\">"), std::string::npos);
    EXPECT_EQ(first.body.find("__TERNIVALDO_STYLE_NONCE__"), std::string::npos);

    auto second = wv::serve_embedded(f.assets, kPolicy, "/index.html", 42);
    std::smatch header, page;
    ASSERT_TRUE(std::regex_search(*second.content_security_policy, header, std::regex("'nonce-([0-9]+)'")));
    ASSERT_TRUE(std::regex_search(second.body, page, std::regex("nonce=\"([0-9]+)\"")));
    EXPECT_EQ(header[1], page[1]);
    EXPECT_NE(*first.content_security_policy, *second.content_security_policy);

    auto logo = wv::serve_embedded(f.assets, kPolicy, "/logo.webp", 1);
    EXPECT_FALSE(logo.content_security_policy) << "only HTML carries the policy";
    // No hash is registered for this page, so script-src stays as it was; the nonce is still
    // added.
    auto about = wv::serve_embedded(f.assets, kPolicy, "/about", 5);
    EXPECT_EQ(*about.content_security_policy,
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'nonce-5'; object-src 'none'");
}

TEST(EmbeddedAssets, PolicyWithoutTheDirectiveGainsIt) {
    EXPECT_EQ(wv::csp_with_sources("default-src 'self'", "style-src", {"'nonce-1'"}),
              "default-src 'self'; style-src 'nonce-1'");
    // Directive names are compared whole: script-src-elem begins with script-src but must not
    // receive the source.
    EXPECT_EQ(wv::csp_with_sources("script-src-elem x; script-src y", "script-src", {"z"}),
              "script-src-elem x; script-src y z");
}
