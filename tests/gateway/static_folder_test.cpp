// The static folder's kept descriptor: a folder put in the served one's place is served after a
// recheck, while a request that still holds the old one reads on from it undisturbed.
#include "core/gateway/static_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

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
    // What a request of this thread would answer "/" from.
    std::string index() {
        testing::run_async(folder->recheck_when_due(pool));
        const auto* open = folder->current();
        return open ? index_of(*open) : "not usable";
    }
};

TEST(StaticFolder, AFolderPutInTheServedOnesPlaceIsServedAfterARecheck) {
    Served s;
    EXPECT_EQ(s.index(), "old");
    // A request under way on another loop: it took the folder before the swap and reads after.
    std::promise<void> taken, swapped;
    std::string seen_by_loop;
    std::thread loop([&] {
        const auto* held = s.folder->current();
        taken.set_value();
        if (swapped.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        seen_by_loop = held ? index_of(*held) : "not usable";
    });
    ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // As the hot-fix swaps: the served folder renamed away, another one in its place.
    fs::rename(s.site, s.dir / "site-old");
    s.dir.write("site/index.html", "new");
    s.folder->recheck();
    EXPECT_EQ(s.index(), "new");
    swapped.set_value();
    loop.join();
    // The old descriptor lives on with its last holder: never closed under it, nor reused.
    EXPECT_EQ(seen_by_loop, "old");

    // Removed: nothing to serve; made again: served.
    fs::remove_all(s.site);
    s.folder->recheck();
    EXPECT_EQ(s.index(), "not usable");
    s.dir.write("site/index.html", "again");
    s.folder->recheck();
    EXPECT_EQ(s.index(), "again");
}

TEST(StaticFolder, TheSameFolderKeepsItsDescriptorAcrossRechecks) {
    Served s;
    const auto* first = s.folder->current();
    s.dir.write("site/index.html", "changed in place");
    s.folder->recheck();
    EXPECT_EQ(s.folder->current(), first);
    EXPECT_EQ(s.index(), "changed in place");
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
    Served s;  // another folder on this thread first: its copy is not taken for this one's
    EXPECT_EQ(s.index(), "old");
    StaticFolder none(std::nullopt);
    none.recheck();
    EXPECT_EQ(none.current(), nullptr);
}

}  // namespace
}  // namespace ternivaldo::gateway
