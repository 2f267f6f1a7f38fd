// Validators dated in the future: a static page's If-Modified-Since later than the server's
// clock is no validator.
#include "core/gateway/static_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ternivaldo::gateway {
namespace {

using testing::TestGateway;

// A date later than the server's clock is no validator: the page is served whole.
TEST(Server, IfModifiedSinceInTheFutureIsIgnored) {
    testing::TempDir site;
    site.write("index.html", "<!doctype html>");
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", site.path().string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
    const auto first = gw.get("/index.html");
    ASSERT_EQ(first.status, 200);
    const auto modified = first.header("Last-Modified").value_or("");
    EXPECT_EQ(gw.get("/index.html", {{"If-Modified-Since", modified}}).status, 304);
    const auto tomorrow = http_date(std::chrono::system_clock::now() + std::chrono::hours(24));
    const auto later = gw.get("/index.html", {{"If-Modified-Since", tomorrow}});
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, "<!doctype html>");
}

}  // namespace
}  // namespace ternivaldo::gateway
