#include "core/common/hash.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/zombies.hpp"

#include <gtest/gtest.h>


namespace ternivaldo::testing {
namespace {

namespace fs = std::filesystem;

// The real gateway with its update folders in a test folder and the update host given.
struct UpdateGateway {
    // Must stay declared before gw: the gateway's settings are built from its path, and members
    // are destroyed in reverse order, so the gateway is gone before its folders are.
    TempDir tmp;
    TestGateway gw;

    explicit UpdateGateway(const std::string& manifest_url)
        : gw({{"TERNIVALDO_UPDATE_MANIFEST_URL", manifest_url},
              {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (tmp / "dl").string()},
              {"TERNIVALDO_WEB_HOTFIX_DIR", (tmp / "hf").string()}}) {}

    nlohmann::ordered_json download_state() { return gw.get("/_core/update-status").json(); }
    // The download state once it shows `status`, or the last one seen after 10 s.
    nlohmann::ordered_json status_until(std::string_view status) {
        nlohmann::ordered_json state;
        eventually([&] { return (state = download_state())["status"] == status; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(10));
        return state;
    }
};

// ordered_json keeps the keys as they came in the text, so comparing this list checks the order of
// the fields as well as their names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(UpdateRoutes, CheckAnswersTheManifestOrItsFailureWithTheDownloadState) {
    // The peer offers 0.3.18 while the gateway reports itself as 0.3.17, hence update_available is
    // true.
    FakePeer host(Reply::json(200, R"({"version":"0.3.18","windows":{"url":"https://h/s.exe","size":3}})"));
    UpdateGateway u(host.url() + "/latest.json");
    auto res = u.gw.get("/_core/update-check");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    auto json = res.json();
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"ok", "current_version", "latest_version", "update_available",
                                                       "download_url", "sha256", "size", "release_date", "notes",
                                                       "error", "download_state"}));
    EXPECT_EQ(json["current_version"], "0.3.17");
    EXPECT_EQ(json["update_available"], true);
    EXPECT_EQ(json["size"], 3);
    // requests() is indexed next, so at least one request must have been recorded by then.
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_EQ(host.requests()[0].target, "/latest.json");
    EXPECT_EQ(host.requests()[0].header("user-agent"), "Ternivaldo/0.3.17");

    // The same gateway must now report the failure, with latest_version back to null: nothing from
    // the earlier good answer may linger.
    host.set_reply(Reply::json(404, "{}"));
    json = u.gw.get("/_core/update-check").json();
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"], "HTTP 404 Not Found");
    EXPECT_TRUE(json["latest_version"].is_null());
    EXPECT_EQ(json["download_state"]["status"], "idle");
}

TEST(UpdateRoutes, DownloadStartsOnceAndIsSeenInTheStatus) {
    const std::string body(2048, 'i');
    FakePeer host(Reply{.body = body});
    UpdateGateway u(host.url() + "/latest.json");

    // Both the scheme and the digest are unacceptable here, and the answer names the URL, which
    // shows that the URL is checked first.
    auto refused = u.gw.post("/_core/update-download", R"({"url":"ftp://10.0.0.5/setup.exe","sha256":"ab"})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"invalid download url: must start with http:// or https://","ok":false})");
    auto no_digest = u.gw.post("/_core/update-download", R"({"url":"https://10.0.0.5/setup.exe"})");
    EXPECT_EQ(no_digest.status, 400u);
    EXPECT_EQ(no_digest.body, R"({"error":"invalid download request: expected_sha256 is required","ok":false})");
    // A body without a url has the wrong shape and gets 422, whereas a value that is present but
    // unacceptable gets 400.
    EXPECT_EQ(u.gw.post("/_core/update-download", R"({"filename":"x"})").status, 422u);
    EXPECT_EQ(u.gw.get("/_core/update-status").json()["status"], "idle");

    // The spaces around the URL have to be trimmed before use. No filename is sent, so setup.exe
    // comes from the end of the URL's path.
    nlohmann::json request = {{"url", "  " + host.url() + "/setup.exe  "},
                              {"expected_sha256", common::sha256_hex(body)},
                              {"version", "0.3.18"}};
    auto started = u.gw.post("/_core/update-download", request.dump());
    EXPECT_EQ(started.status, 200u);
    auto state = started.json();
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{"status", "version", "downloaded_bytes", "total_bytes", "percent",
                                                        "file_path", "filename", "sha256", "error", "updated_at"}));
    EXPECT_EQ(state["status"], "downloading");
    EXPECT_EQ(state["filename"], "setup.exe");

    auto ready = u.status_until("ready");
    EXPECT_EQ(ready["sha256"], common::sha256_hex(body));
    EXPECT_EQ(ready["percent"], 100);
    EXPECT_EQ(ready["file_path"], (u.tmp / "dl" / "setup.exe").string());
}

TEST(UpdateRoutes, ASecondDownloadWhileOneRunsGetsTheRunningState) {
    // The peer goes quiet after 10 of its 100 bytes, which keeps the first download running while
    // the second is posted. The digests match no body, but they are well formed, so they pass the
    // request check.
    FakePeer host(Reply{.body = std::string(100, 'x'), .stall_after = 10});
    UpdateGateway u(host.url() + "/latest.json");
    nlohmann::json first = {{"url", host.url() + "/a.exe"}, {"sha256", std::string(64, 'a')}};
    auto a = u.gw.post("/_core/update-download", first.dump()).json();
    ASSERT_TRUE(host.wait_for_requests(1));
    nlohmann::json second = {{"url", host.url() + "/b.exe"}, {"sha256", std::string(64, 'c')}};
    auto b = u.gw.post("/_core/update-download", second.dump());
    EXPECT_EQ(b.status, 200u);
    // The whole record is compared, updated_at included, so the second request must not store a
    // state of its own.
    EXPECT_EQ(b.json(), a);
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST(UpdateRoutes, InstallTakesAnOptionalBody) {
    FakePeer host;
    UpdateGateway u(host.url() + "/latest.json");
    // A POST without a body is accepted as a request and fails only because no installer has been
    // downloaded. A body that is there must be JSON, or the answer is 415, and an explicit null
    // for dry_run is a shape error, 422.
    auto none = u.gw.request("POST", "/_core/update-install");
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.body, R"({"error":"downloaded installer file not found","ok":false})");
    EXPECT_EQ(u.gw.post("/_core/update-install", "{}", "text/plain").status, 415u);
    EXPECT_EQ(u.gw.post("/_core/update-install", R"({"dry_run":null})").status, 422u);

    const auto installer = u.tmp.write("dl/setup.exe", "x");
    nlohmann::json linux_override = {{"file_path", installer.string()}, {"platform_override", "linux"}};
    auto refused = u.gw.post("/_core/update-install", linux_override.dump());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"auto-install is not supported on platform: linux","ok":false})");

    // With dry_run the windows override is let through and the script comes back in the answer.
    // Without it, the same override is refused, as AnotherSystemsInstallOrRevealIsRefused checks.
    nlohmann::json dry = {{"file_path", installer.string()}, {"dry_run", true}, {"platform_override", "windows"}};
    auto answer = u.gw.post("/_core/update-install", dry.dump());
    EXPECT_EQ(answer.status, 200u);
    auto json = answer.json();
    EXPECT_EQ(json["auto_install"], true);
    EXPECT_EQ(json["platform"], "windows");
    // The quotes enclose the whole assignment, so in a batch file they don't become part of the
    // value. The line has to end in CRLF.
    EXPECT_NE(json["script_content"].get<std::string>().find("set \"INSTALLER=" + installer.string() + "\"\r\n"),
              std::string::npos);
    EXPECT_EQ(u.gw.get("/_core/update-status").json()["status"], "idle");
}

TEST(UpdateRoutes, ADigestThatCouldNeverMatchIsRefusedBeforeAnyFetch) {
    FakePeer host(Reply{.body = "x"});
    UpdateGateway u(host.url() + "/latest.json");
    // Too short, one digit short, and the right length but with letters that are not hexadecimal:
    // both length and alphabet have to be checked.
    for (const std::string& digest : {std::string("ab"), std::string(63, 'a'), std::string(64, 'z')}) {
        nlohmann::json request = {{"url", host.url() + "/setup.exe"}, {"sha256", digest}};
        auto refused = u.gw.post("/_core/update-download", request.dump());
        EXPECT_EQ(refused.status, 400u) << digest;
        EXPECT_EQ(refused.body,
                  R"({"error":"invalid download request: expected_sha256 must be 64 hexadecimal digits","ok":false})");
    }
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(u.gw.get("/_core/update-status").json()["status"], "idle");
}

TEST(UpdateRoutes, DownloadFaultsEndAsTheUserShouldSeeThem) {
    const std::string body(100 * 1024, 'b');
    // Fewer bytes than announced, the connection then closed.
    FakePeer cut(Reply{.body = body, .close_after = 60 * 1024});
    UpdateGateway u(cut.url() + "/latest.json");
    nlohmann::json request = {{"url", cut.url() + "/setup.exe"}, {"sha256", common::sha256_hex(body)}};
    ASSERT_EQ(u.gw.post("/_core/update-download", request.dump()).status, 200u);
    auto state = u.status_until("error");
    EXPECT_EQ(state["error"], "incomplete installer download");
    EXPECT_EQ(state["downloaded_bytes"], 60 * 1024);
    EXPECT_EQ(state["total_bytes"], body.size());

    // A body that stops: the bytes so far show while it waits, then it ends after the window.
    u.gw.handle().updater()->stall_window = std::chrono::seconds(1);
    FakePeer stuck(Reply{.body = body, .stall_after = 98 * 1024});
    request["url"] = stuck.url() + "/setup.exe";
    ASSERT_EQ(u.gw.post("/_core/update-download", request.dump()).status, 200u);
    eventually([&] {
        state = u.download_state();
        return state["status"] != "downloading" || state["downloaded_bytes"] != 0;
    }, std::chrono::seconds(10), std::chrono::milliseconds(10));
    EXPECT_EQ(state["status"], "downloading");
    EXPECT_EQ(state["downloaded_bytes"], 98 * 1024);
    state = u.status_until("error");
    EXPECT_TRUE(state["error"].get<std::string>().starts_with("download stream interrupted: ")) << state.dump();
    EXPECT_FALSE(fs::exists(u.tmp / "dl" / "setup.exe.part"));

    // A control character in the name is replaced, so the state names the file written.
    FakePeer good(Reply{.body = body});
    request["url"] = good.url() + "/x.exe";
    request["filename"] = std::string("set\0up.exe", 10);
    ASSERT_EQ(u.gw.post("/_core/update-download", request.dump()).status, 200u);
    state = u.status_until("ready");
    EXPECT_EQ(state["filename"], "set-up.exe");
    EXPECT_EQ(state["file_path"], (u.tmp / "dl" / "set-up.exe").string());
    EXPECT_EQ(read_file(u.tmp / "dl" / "set-up.exe"), body);
}

TEST(UpdateRoutes, ShutdownTakesAnUnfinishedPartFileAway) {
    const std::string body(100 * 1024, 'p');
    FakePeer stuck(Reply{.body = body, .stall_after = 40 * 1024});
    UpdateGateway u(stuck.url() + "/latest.json");
    nlohmann::json request = {{"url", stuck.url() + "/setup.exe"}, {"sha256", common::sha256_hex(body)}};
    ASSERT_EQ(u.gw.post("/_core/update-download", request.dump()).status, 200u);
    ASSERT_TRUE(eventually([&] { return u.download_state()["downloaded_bytes"] == 40 * 1024; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(10)));
    ASSERT_TRUE(fs::exists(u.tmp / "dl" / "setup.exe.part"));
    ASSERT_TRUE(u.gw.shutdown(std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(u.tmp / "dl" / "setup.exe.part"));
    EXPECT_TRUE(fs::is_empty(u.tmp / "dl"));
}

TEST(UpdateRoutes, AnotherSystemsInstallOrRevealIsRefused) {
    FakePeer host;
    UpdateGateway u(host.url() + "/latest.json");
    const auto installer = u.tmp.write("dl/setup.exe", "x");
    // Revealing the file is refused just like installing it, even though the file exists and the
    // platform names are known ones.
    for (std::string platform : {"windows", "macos"}) {
        for (bool reveal : {false, true}) {
            nlohmann::json request = {{"file_path", installer.string()}, {"reveal", reveal}, {"platform_override", platform}};
            auto refused = u.gw.post("/_core/update-install", request.dump());
            EXPECT_EQ(refused.status, 400u) << platform;
            EXPECT_EQ(refused.body, R"({"error":"auto-install is not supported on platform: )" + platform + R"(","ok":false})");
        }
    }
    EXPECT_TRUE(testing::zombie_children().empty()) << "nothing was started";
}

TEST(UpdateRoutes, HotfixApplyRecordsItsOutcomeForTheStatus) {
    std::string gone;
    {
        // The peer lives just long enough to give a well-formed local URL. Once the block ends
        // nothing listens there, so fetching the manifest fails at the connection.
        FakePeer closed;
        gone = closed.url() + "/latest.json";
    }
    UpdateGateway u(gone);
    auto status = u.gw.get("/_core/web-hotfix/status").json();
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"active", "active_version", "active_dir", "last_reason",
                                                         "last_error", "updated_at"}));
    EXPECT_TRUE(status["last_reason"].is_null());

    // The route takes a plain text body and ignores it. A failed apply still answers 200, with the
    // outcome in the reason field, so a client must read the body and not the status code.
    auto applied = u.gw.post("/_core/web-hotfix/apply", "ignored", "text/plain");
    EXPECT_EQ(applied.status, 200u);
    EXPECT_EQ(applied.body, R"({"updated":false,"reason":"manifest_unreachable"})");
    status = u.gw.get("/_core/web-hotfix/status").json();
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["last_reason"], "manifest_unreachable");
    EXPECT_EQ(status["last_error"], "manifest_unreachable");
}

}  // namespace
}  // namespace ternivaldo::testing
