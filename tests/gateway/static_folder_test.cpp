// The static folder's kept descriptor: a folder put in the served one's place is served after a
// recheck, while a request that still holds the old one reads on from it undisturbed.
#include "core/gateway/static_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/gateway/every_route.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::gateway {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using testing::TempDir;

std::string index_of(const OpenFolder& folder) {
    const http::fields none;
    auto answer = answer_static(folder, {http::verb::get, "/", none});
    if (answer.status != http::status::ok) return "status " + std::to_string(static_cast<unsigned>(answer.status));
    std::string body(answer.length, '\0');
    boost::beast::error_code ec;
    answer.file.read(body.data(), body.size(), ec);
    return ec ? "read failed: " + ec.message() : body;
}

struct Served {
    TempDir dir;
    fs::path site = dir / "site";
    common::BlockingPool pool{1};
    std::optional<StaticFolder> folder;

    Served() {
        dir.write("site/index.html", "old");
        folder.emplace(site);
    }
    std::shared_ptr<const OpenFolder> usable() { return testing::run_async(folder->usable(pool)); }
};

TEST(StaticFolder, AFolderPutInTheServedOnesPlaceIsServedAfterARecheck) {
    Served s;
    const auto held = s.usable();  // a request under way
    ASSERT_TRUE(held);
    EXPECT_EQ(index_of(*held), "old");

    // As the hot-fix swaps: the served folder renamed away, another one in its place.
    fs::rename(s.site, s.dir / "site-old");
    s.dir.write("site/index.html", "new");
    s.folder->recheck();
    const auto now = s.usable();
    ASSERT_TRUE(now);
    EXPECT_EQ(index_of(*now), "new");
    // The old descriptor lives on with its last holder: never closed under it, nor reused.
    EXPECT_EQ(index_of(*held), "old");

    // Removed: nothing to serve; made again: served.
    fs::remove_all(s.site);
    s.folder->recheck();
    EXPECT_FALSE(s.usable());
    s.dir.write("site/index.html", "again");
    s.folder->recheck();
    ASSERT_TRUE(s.usable());
    EXPECT_EQ(index_of(*s.usable()), "again");
}

TEST(StaticFolder, TheSameFolderKeepsItsDescriptorAcrossRechecks) {
    Served s;
    const auto first = s.usable();
    s.dir.write("site/index.html", "changed in place");
    s.folder->recheck();
    const auto second = s.usable();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(index_of(*second), "changed in place");
}

// Served from web-dist, a hot-fix shows with the apply's answer, not a recheck later: the old
// folder, removed by then, would answer an empty 404 meanwhile.
TEST(StaticFolder, AWebHotfixIsServedAsSoonAsItsApplyAnswers) {
    TempDir tmp;
    EveryRoute routes(tmp);
    auto settings = routes.settings();
    settings["TERNIVALDO_STATIC_WEB_DIR"] = (tmp / "hotfix" / "web-dist").string();
    tmp.write("hotfix/web-dist/index.html", "<p>old</p>");
    testing::TestGateway gw(settings);
    EXPECT_EQ(gw.get("/").body, "<p>old</p>");
    EXPECT_EQ(gw.post("/_core/web-hotfix/apply", "").json()["reason"], "updated");
    EXPECT_EQ(gw.get("/").body, "<p>hot</p>");
}

TEST(StaticFolder, NoFolderConfiguredIsNeverUsable) {
    common::BlockingPool pool(1);
    StaticFolder folder(std::nullopt);
    folder.recheck();
    EXPECT_FALSE(testing::run_async(folder.usable(pool)));
}

}  // namespace
}  // namespace ternivaldo::gateway
