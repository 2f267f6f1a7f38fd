// Test tool: prints what the window serves for its boot page, from the program's own embedded
// assets and policy, as JSON: { "content_security_policy": ..., "body": ... }. The page tests
// serve exactly this, so their policy cannot drift from the program's.
//
//   boot_page_response <nonce>
#include "desktop/appconfig/product_context.hpp"
#include "desktop/appconfig/embedded_assets.hpp"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

int main(int argc, char** argv) {
    std::uint64_t nonce = 0;
    std::string_view arg = argc == 2 ? argv[1] : "";
    if (std::from_chars(arg.data(), arg.data() + arg.size(), nonce).ptr != arg.data() + arg.size() || arg.empty()) {
        std::fputs("usage: boot_page_response <nonce>\n", stderr);
        return 2;
    }
    using namespace ternivaldo;
    auto r = webview::serve_embedded(*appconfig::embedded_assets(), appconfig::content_security_policy(), "/index.html",
                                     nonce);
    if (r.status != 200 || !r.content_security_policy) {
        std::fputs("the boot page is not embedded\n", stderr);
        return 1;
    }
    nlohmann::json out = {{"content_security_policy", *r.content_security_policy}, {"body", r.body}};
    std::puts(out.dump().c_str());
    return 0;
}
