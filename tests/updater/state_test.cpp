/*
 * Checks the updater's shared state: the folders it picks, the download record it keeps behind a
 * lock, and the JSON made from that record. Writers replace the whole record through
 * store_download_state, and readers take a copy through download_state_snapshot. The last test
 * breaks the lock on purpose to show what both do afterwards.
 */
#include "core/updater/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/json_writer.hpp"
#include "tests/support/fake_env.hpp"

namespace ternivaldo::updater {
namespace {

using testing::fake_env;

TEST(UpdaterState, StartsIdleWithNullTextsAndAStamp) {
    // With no folders configured, both are derived from HOME in the given environment, not from
    // that of the test process.
    auto state = create_updater_state(std::nullopt, std::nullopt, fake_env({{"HOME", "/h"}}));
    EXPECT_EQ(state->download_dir, "/h/Downloads");
    EXPECT_EQ(state->hotfix_base_dir, "/h/.ternivaldo");
    const auto idle = download_state_snapshot(*state);
    EXPECT_EQ(idle.status, UpdateStatus::idle);
    EXPECT_GT(idle.updated_at, 0u);
    auto json = download_state_json(idle);
    // The stamp differs on every run, so it is fixed before the text is compared.
    json["updated_at"] = 7;
    EXPECT_EQ(common::to_json_text(json),
              R"({"status":"idle","version":null,"downloaded_bytes":0,"total_bytes":0,"percent":0,)"
              R"("file_path":null,"filename":null,"sha256":null,"error":null,"updated_at":7})");
}

TEST(UpdaterState, StoreReplacesTheWholeRecordAndStampsIt) {
    auto state = create_updater_state("/dl", "/hf");
    EXPECT_EQ(state->download_dir, "/dl") << "a configured folder is used as given";
    DownloadState next;
    next.status = UpdateStatus::ready;
    next.version = "0.4.0";
    next.downloaded_bytes = 10;
    next.total_bytes = 10;
    next.percent = 100;
    next.file_path = "/dl/setup.exe";
    next.filename = "setup.exe";
    next.sha256 = std::string(64, 'a');
    next.updated_at = 1;  // ignored: the store stamps its own time
    store_download_state(*state, next);

    const auto read = download_state_snapshot(*state);
    EXPECT_GT(read.updated_at, 1u);
    // Taking over the stored stamp leaves it out of the comparison, so the equality covers all the
    // other fields at once.
    next.updated_at = read.updated_at;
    EXPECT_EQ(read, next);
    EXPECT_EQ(common::to_json_text(download_state_json(read)),
              R"({"status":"ready","version":"0.4.0","downloaded_bytes":10,"total_bytes":10,)"
              R"("percent":100,"file_path":"/dl/setup.exe","filename":"setup.exe","sha256":")" +
                  std::string(64, 'a') + R"(","error":null,"updated_at":)" +
                  std::to_string(read.updated_at) + "}");
}

TEST(UpdaterState, DefaultFoldersTakeTheUserFolderUnchanged) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::string downloads, hotfix;
    };
    // HOME wins over USERPROFILE, but a value that is not valid UTF-8 is passed over. An empty
    // HOME still counts as set and gives relative paths, and spaces are kept. The temporary folder
    // is used directly for downloads, and its hot-fix folder has no leading dot.
    const Case cases[] = {
        {{{"HOME", "/home/a"}, {"USERPROFILE", "/users/b"}}, "/home/a/Downloads", "/home/a/.ternivaldo"},
        {{{"USERPROFILE", "/users/b"}}, "/users/b/Downloads", "/users/b/.ternivaldo"},
        {{{"HOME", "\xff"}, {"USERPROFILE", "/users/b"}}, "/users/b/Downloads", "/users/b/.ternivaldo"},
        {{{"HOME", ""}}, "Downloads", ".ternivaldo"},
        {{{"HOME", " /h "}}, " /h /Downloads", " /h /.ternivaldo"},
        {{{"TMPDIR", "/scratch"}}, "/scratch", "/scratch/ternivaldo"},
        {{}, "/tmp", "/tmp/ternivaldo"},
    };
    for (const auto& c : cases) {
        const auto env = fake_env(c.env);
        EXPECT_EQ(default_download_dir(env), c.downloads);
        EXPECT_EQ(default_web_hotfix_dir(env), c.hotfix);
    }
}

TEST(UpdaterState, APoisonedDownloadLockReadsIdleAndDropsWrites) {
    auto state = create_updater_state("/dl", "/hf");
    DownloadState failing;
    failing.status = UpdateStatus::downloading;
    store_download_state(*state, failing);
    // The exception leaves the callback after the status has changed, so the record can no longer
    // be trusted to be whole and the lock counts as poisoned from then on.
    EXPECT_THROW((void)state->download_state.with([](DownloadState& s) {
        s.status = UpdateStatus::verifying;
        throw std::runtime_error("escaped mid-write");
    }), std::runtime_error);

    DownloadState ready;
    ready.status = UpdateStatus::ready;
    // This write is dropped without an error. The read below gives a fresh idle record with a
    // stamp, neither the half-written "verifying" nor "ready".
    store_download_state(*state, ready);
    const auto read = download_state_snapshot(*state);
    EXPECT_EQ(read.status, UpdateStatus::idle);
    EXPECT_GT(read.updated_at, 0u);
    // The hot-fix record has its own lock and is unaffected.
    EXPECT_TRUE(state->hotfix_state.with([](WebHotfixState&) {}).has_value());
}

}  // namespace
}  // namespace ternivaldo::updater
