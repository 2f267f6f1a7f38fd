#include "core/updater/bundle_swap.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace ternivaldo::updater {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// A hot-fix base with the installed bundle in web-dist and a new one, complete, in staging.
struct Base {
    TempDir tmp;
    BundleFolders folders = bundle_folders(tmp.path());

    Base() {
        tmp.write("web-dist/index.html", "old");
        tmp.write("web-dist/.version", "0.3.17-web.1");
        tmp.write("web-dist-staging/index.html", "new");
        tmp.write("web-dist-staging/.version", "0.3.17-web.2");
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    // What a gateway started afresh on this base reports as the active bundle.
    nlohmann::ordered_json restart_status() const {
        testing::TestGateway gw({{"TERNIVALDO_WEB_HOTFIX_DIR", tmp.path().string()}});
        return gw.get("/_core/web-hotfix/status").json();
    }
};

std::error_code no_exchange(const fs::path&, const fs::path&) { return std::make_error_code(std::errc::not_supported); }

struct Road {
    const char* name;
    SwapSeams seams;
};

const Road kRoads[] = {
    {"one-step exchange", {}},
    {"two renames", {.exchange = no_exchange, .after = {}}},
};

TEST(BundleSwap, EachRoadLeavesOnlyTheNewBundle) {
    for (const auto& road : kRoads) {
        Base b;
        EXPECT_EQ(swap_in_bundle(b.folders, road.seams), "updated") << road.name;
        EXPECT_EQ(b.entries(), std::vector<std::string>{"web-dist"}) << road.name;
        EXPECT_EQ(read_file(b.folders.dist / "index.html"), "new") << road.name;
    }
    Base first;
    fs::remove_all(first.folders.dist);
    EXPECT_EQ(swap_in_bundle(first.folders), "updated") << "a first install has nothing to move aside";
    EXPECT_EQ(first.entries(), std::vector<std::string>{"web-dist"});
}

// The process is killed (SIGKILL: no clean-up runs) between two steps of the swap; a gateway
// started afterwards on the same folder must serve a whole bundle, old or new, never none.
TEST(BundleSwap, AKillBetweenAnyTwoStepsLeavesABundleToServe) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* road;
        SwapSeams seams;
        SwapStep stop;
        const char* served;  // the bundle version the restarted gateway reports
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"exchange", {}, SwapStep::exchanged, "0.3.17-web.2", {"web-dist", "web-dist-staging"}},
        {"renames", {.exchange = no_exchange, .after = {}}, SwapStep::old_moved_aside, "0.3.17-web.1",
         {"web-dist", "web-dist-staging"}},
        {"renames", {.exchange = no_exchange, .after = {}}, SwapStep::new_moved_in, "0.3.17-web.2",
         {"web-dist", "web-dist-backup"}},
    };
    for (const auto& c : cases) {
        Base b;
        SwapSeams seams = c.seams;
        seams.after = [stop = c.stop](SwapStep step) {
            if (step == stop) ::kill(::getpid(), SIGKILL);
        };
        EXPECT_EXIT(swap_in_bundle(b.folders, seams), ::testing::KilledBySignal(SIGKILL), "") << c.road;
        auto status = b.restart_status();
        EXPECT_EQ(status["active"], true) << c.road << ": " << status.dump();
        EXPECT_EQ(status["active_version"], c.served) << c.road;
        EXPECT_EQ(b.entries(), c.left) << c.road;
        EXPECT_EQ(read_file(b.folders.dist / ".version"), c.served) << c.road;
    }
}

TEST(BundleSwap, ALeftoverBackupIsClearedOnlyBesideAWholeDist) {
    // No dist, the user's bundle in the backup (a kill after the first rename, no restart yet):
    // the next swap puts the backup back before it clears leftovers, so a swap that then fails
    // still leaves the user's bundle served.
    Base b;
    fs::rename(b.folders.dist, b.folders.backup);
    const SwapSeams failing{.exchange = [](const fs::path&, const fs::path&) {
                                return std::make_error_code(std::errc::io_error);
                            },
                            .after = {}};
    EXPECT_EQ(swap_in_bundle(b.folders, failing), "swap_failed");
    EXPECT_EQ(read_file(b.folders.dist / ".version"), "0.3.17-web.1");
    EXPECT_EQ(b.entries(), std::vector<std::string>{"web-dist"});

    // And one that succeeds swaps as usual, leaving nothing behind.
    Base swapped;
    fs::rename(swapped.folders.dist, swapped.folders.backup);
    EXPECT_EQ(swap_in_bundle(swapped.folders), "updated");
    EXPECT_EQ(read_file(swapped.folders.dist / ".version"), "0.3.17-web.2");
    EXPECT_EQ(swapped.entries(), std::vector<std::string>{"web-dist"});

    // A backup without an index.html is no bundle: nothing moves.
    Base torn;
    fs::remove_all(torn.folders.dist);
    torn.tmp.write("web-dist-backup/assets/app.js", "1");
    restore_interrupted_swap(torn.folders);
    EXPECT_FALSE(fs::exists(torn.folders.dist));

    // Beside a whole dist, a backup is a leftover and goes.
    Base beside;
    beside.tmp.write("web-dist-backup/index.html", "older");
    EXPECT_EQ(swap_in_bundle(beside.folders), "updated");
    EXPECT_EQ(beside.entries(), std::vector<std::string>{"web-dist"});
}

}  // namespace
}  // namespace ternivaldo::updater
