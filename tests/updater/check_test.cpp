#include "core/updater/check.hpp"

#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ternivaldo::updater {
namespace {

using testing::FakePeer;
using testing::Reply;

struct Check {
    UpdaterStateHandle updater = create_updater_state("/dl", "/hf");

    UpdateCheckResponse run(const std::string& url, std::chrono::milliseconds timeout = kManifestCheckTimeout) {
        return testing::run_async(run_update_check(net::HttpClient(), url, "0.3.17", updater, timeout));
    }
    UpdateCheckResponse serve(Reply reply) {
        // The host lives until run has returned its answer, so it is there for the whole request.
        FakePeer host(std::move(reply));
        return run(host.url() + "/latest.json");
    }
};

TEST(UpdateCheck, ManifestWithOnlyAVersionIsANewerRelease) {
    Check check;
    FakePeer host(Reply::json(200, R"({"version":"0.4.0"})"));
    auto r = check.run(host.url() + "/latest.json");
    // Must come before requests()[0] is read, as the list could otherwise still be empty.
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_EQ(host.requests()[0].target, "/latest.json");
    EXPECT_EQ(host.requests()[0].method, "GET");

    auto json = nlohmann::ordered_json::parse(update_check_json(r));
    // The time differs from run to run, so it is set to 1 before the whole text is compared. The
    // ordered parse keeps the keys as written, so their order is checked too.
    json["download_state"]["updated_at"] = 1;
    EXPECT_EQ(json.dump(),
              R"({"ok":true,"current_version":"0.3.17","latest_version":"0.4.0","update_available":true,)"
              R"("download_url":null,"sha256":null,"size":null,"release_date":null,"notes":null,"error":null,)"
              R"("download_state":{"status":"idle","version":null,"downloaded_bytes":0,"total_bytes":0,)"
              R"("percent":0,"file_path":null,"filename":null,"sha256":null,"error":null,"updated_at":1}})");
}

// The entry under "platforms" wins over the top-level "windows" one. It has no version of its own,
// so the manifest's 0.3.18 is reported and the 0.9.0 of the unused entry is ignored. A list of
// notes is joined with line breaks.
TEST(UpdateCheck, ChoosesTheWindowsAssetAndCopiesTheRelease) {
    Check check;
    auto r = check.serve(Reply::text(200, R"({
        "version": "0.3.18", "releaseDate": "2026-12-20", "notes": ["One", "Two"],
        "platforms": {"windows": {"url": "https://h/p.exe", "sha256": "ABC", "size": 42}},
        "windows": {"version": "0.9.0", "url": "https://h/top.exe", "size": 1},
        "macos": {"version": "9.0.0", "url": "https://h/m.dmg"},
        "webBundle": {"version": "0.3.18-web.1", "url": "https://h/b.tgz", "sha256": "d"}
    })"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.latest_version, "0.3.18");
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(r.download_url, "https://h/p.exe");
    EXPECT_EQ(r.sha256, "ABC");
    EXPECT_EQ(r.size, 42u);
    EXPECT_EQ(r.release_date, "2026-12-20");
    EXPECT_EQ(r.notes, "One\nTwo");
    auto json = nlohmann::ordered_json::parse(update_check_json(r));
    EXPECT_EQ(json["web_bundle"].dump(),
              R"({"version":"0.3.18-web.1","minAppVersion":null,"url":"https://h/b.tgz","sha256":"d"})");
    EXPECT_TRUE(json.contains("download_state"));
}

TEST(UpdateCheck, LatestVersionComesFromTheChosenAsset) {
    struct Case {
        std::string_view manifest;
        std::optional<std::string> latest;
        bool available;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {R"({"version":"0.3.17","windows":{"version":"0.4.0","url":"t"}})", "0.4.0", true, "t"},
        {R"({"version":"0.3.18","windows":{"version":"v0.3.17"}})", "v0.3.17", false, std::nullopt},
        {R"({"version":"0.3.18","windows":{"version":""}})", "", false, std::nullopt},
        {R"({"version":"0.3.18","platforms":{"windows":{"url":"p"}},"windows":{"version":"0.1.0","url":"t"}})",
         "0.3.18", true, "p"},
        {R"({"version":"0.5.0","platforms":{"macos":{"url":"m"}},"linux":{"url":"l"}})", "0.5.0", true,
         std::nullopt},
        {R"({"version":"0.3.17.9"})", "0.3.17.9", false, std::nullopt},
    };
    for (const auto& c : cases) {
        Check check;
        auto r = check.serve(Reply::json(200, std::string(c.manifest)));
        ASSERT_TRUE(r.ok) << c.manifest << " " << r.error.value_or("");
        EXPECT_EQ(r.latest_version, c.latest) << c.manifest;
        EXPECT_EQ(r.update_available, c.available) << c.manifest;
        EXPECT_EQ(r.download_url, c.url) << c.manifest;
    }
}

TEST(UpdateCheck, FailuresAreAnswersWithTheirTexts) {
    // The status is judged before the body, so a 404 with a valid manifest still fails by its
    // status. The top-level version is required even when the asset has one, and a body cut short
    // gives the same text as one that is not JSON.
    const std::pair<Reply, std::string> cases[] = {
        {Reply::json(404, R"({"version":"9.9.9"})"), "HTTP 404 Not Found"},
        {Reply::text(304, ""), "HTTP 304 Not Modified"},
        {Reply::json(500, R"({"version":"9.9.9"})"), "HTTP 500 Internal Server Error"},
        {Reply::text(599, ""), "HTTP 599 <unknown status code>"},
        {Reply::text(200, "<html>"), "invalid manifest json: error decoding response body"},
        {Reply::json(200, R"({"windows":{"version":"1.0.0"}})"), "invalid manifest json: error decoding response body"},
        {Reply::json(200, R"({"version":"1","webBundle":{"version":"2"}})"),
         "invalid manifest json: error decoding response body"},
        {Reply{.body = R"({"version":"1.0.0"})", .close_after = 5}, "invalid manifest json: error decoding response body"},
    };
    for (const auto& [reply, error] : cases) {
        Check check;
        auto r = check.serve(reply);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.current_version, "0.3.17");
        EXPECT_FALSE(r.update_available);
        // No part of the manifest may show in a failed answer, even where the body held a version.
        EXPECT_FALSE(r.latest_version || r.download_url || r.sha256 || r.size || r.release_date || r.notes);
        auto json = nlohmann::ordered_json::parse(update_check_json(r));
        EXPECT_FALSE(json.contains("web_bundle"));
        EXPECT_TRUE(json["latest_version"].is_null());
        EXPECT_EQ(json["download_state"]["status"], "idle");
    }
}

// The manifest's cap: a manifest of 8 MiB is read, one byte more is not; a head too large
// says so.
TEST(UpdateCheck, AManifestOverItsCapOrWithAHeadTooLargeIsRefused) {
    Check check;
    const std::string manifest = R"({"version":"0.4.0"})";
    const std::string at_cap = manifest + std::string((8u << 20) - manifest.size(), ' ');
    EXPECT_TRUE(check.serve(Reply::json(200, at_cap)).ok);
    EXPECT_EQ(check.serve(Reply::json(200, at_cap + " ")).error, "invalid manifest json: error decoding response body");

    FakePeer host(Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\n\r\n{}",
                                   Reply::Framing::close));
    const std::string url = host.url() + "/latest.json";
    EXPECT_EQ(check.run(url).error, "error sending request for url (" + url + "): answer head too large");
}

TEST(UpdateCheck, UnsendableAndUnreachableUrlsKeepTheClientsText) {
    Check check;
    // These fail while the request is being built, so the text is "builder error" and not a
    // sending error.
    for (std::string url : {"ftp://127.0.0.1/latest.json", "not a url", ""}) {
        auto r = check.run(url);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->starts_with("builder error")) << url << ": " << *r.error;
    }
    std::string gone;
    {
        // The peer ends with this block, so the URL is well formed but its host is gone by the
        // time of the check.
        FakePeer closed;
        gone = closed.url() + "/latest.json";
    }
    auto r = check.run(gone);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("error sending request for url (" + gone + ")")) << *r.error;
}

// The text depends on where the time runs out: once the body has begun it is a decoding error,
// before any answer it is a sending error. The short bound of 300 ms replaces the default timeout.
TEST(UpdateCheck, ASilentHostTimesOut) {
    Check check;
    FakePeer host(Reply{.body = R"({"version":"1.0.0"})", .stall_after = 4});
    auto r = check.run(host.url() + "/latest.json", std::chrono::milliseconds(300));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid manifest json: error decoding response body");
    FakePeer mute(Reply{.never_answer = true});
    auto head = check.run(mute.url() + "/latest.json", std::chrono::milliseconds(300));
    ASSERT_TRUE(head.error);
    EXPECT_TRUE(head.error->starts_with("error sending request")) << *head.error;
}

TEST(UpdateCheck, ReportsTheDownloadStateAtTheEnd) {
    Check check;
    DownloadState running;
    running.status = UpdateStatus::downloading;
    running.version = "0.4.0";
    // Written to the same state that run hands to the check. The answer must show this download,
    // neither reset to idle nor changed by the new manifest.
    store_download_state(*check.updater, running);
    auto r = check.serve(Reply::json(200, R"({"version":"0.4.0"})"));
    ASSERT_TRUE(r.download_state);
    EXPECT_EQ(r.download_state->status, UpdateStatus::downloading);
    EXPECT_EQ(r.download_state->version, "0.4.0");
}

}  // namespace
}  // namespace ternivaldo::updater
