/*
 * Drives shell commands the way a page would, with a name, JSON arguments and a caller's address,
 * and checks the JSON text that comes back. A call becomes an invocation whose callback fills a
 * shared answer; the dispatcher finds the command, checks the caller where the command asks for
 * it, and the call is resolved or rejected. The fake app runs asynchronous work at once on the
 * calling thread, so an answer can be read as soon as dispatch returns. The update tests add a
 * temporary folder and, for downloads, a local HTTP peer.
 */
#include "desktop/src/app_state.hpp"
#include "desktop/src/shell_commands.hpp"

#include "core/common/hash.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace td = ternivaldo::desktop;
namespace wv = ternivaldo::webview;

namespace {

// Opened URLs are recorded even when open_error makes the call fail, so a test can tell a refused
// call from a failed opening.
class FakeApp final : public wv::App {
public:
    bool has_window(std::string_view label) const override { return label == "main"; }
    std::expected<void, std::string> navigate(std::string_view, std::string_view) override { return {}; }
    std::expected<void, std::string> open_url(std::string_view url) override {
        opened.emplace_back(url);
        if (open_error) return std::unexpected(*open_error);
        return {};
    }
    std::expected<void, std::string> reveal_item(std::string_view) override { return {}; }
    void run_async(std::function<void()> work) override {
        ++async_runs;
        work();
    }
    void request_exit() override {}

    std::vector<std::string> opened;
    std::optional<std::string> open_error;
    int async_runs = 0;
};

// answered is kept apart from ok so that a rejection can be told from a call that was never
// settled.
struct Answer {
    bool answered = false;
    bool ok = false;
    std::string json;
};

struct Call {
    std::shared_ptr<wv::Invocation> invocation;
    std::shared_ptr<Answer> answer;
};

// The callback holds its own reference to the answer, so the answer stays readable after the
// invocation is destroyed. By default the call comes from the main frame of an app page.
Call make_call(std::string command, nlohmann::json args = nlohmann::json::object(),
               std::string page = "ternivaldo://localhost/index.html", bool main_frame = true) {
    auto answer = std::make_shared<Answer>();
    auto inv = std::make_shared<wv::Invocation>(std::move(command), std::move(args), "main", std::move(page), main_frame,
                                                [answer](bool ok, std::string json) {
                                                    *answer = {true, ok, std::move(json)};
                                                });
    return {inv, answer};
}

struct Shell {
    FakeApp app;
    td::AppCoreState state;
    Shell() {
        state.gateway_url = "http://127.0.0.1:41234";
        // The state is a member of Shell, so the shared pointer gets an empty deleter; otherwise
        // it would delete memory it does not own.
        app.manage(std::shared_ptr<td::AppCoreState>(&state, [](td::AppCoreState*) {}));
    }
    Answer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto c = make_call(std::move(command), std::move(args));
        EXPECT_TRUE(td::dispatch_shell_command(app, c.invocation));
        return *c.answer;
    }
};

}  // namespace

TEST(ShellCommands, DesktopInfoKeepsItsFieldOrder) {
    Shell shell;
    auto a = shell.call("get_desktop_info");
    ASSERT_TRUE(a.ok);
    // The text is compared unparsed because parsing could hide a change in field order.
    EXPECT_EQ(a.json,
              R"({"version":"0.3.17","engine":"ternivaldo-desktop-webkitgtk+ternivaldo-core",)"
              R"("gateway_url":"http://127.0.0.1:41234","runtime_execute_url":"http://127.0.0.1:41234/v1/runtime/execute",)"
              R"("supports_desktop":true,"supports_browser":true,"supports_websocket_proxy":true,)"
              R"("supports_unified_runtime":true})");
}

TEST(ShellCommands, OpenInBrowserKeepsOnlyHttpsAndLoopback) {
    const std::string gw = "http://127.0.0.1:41234";
    struct Case { nlohmann::json args; std::string opened; };
    // A URL that is not allowed is replaced by the gateway's own address and the call still
    // succeeds; a missing or null url is treated alike. localhost by name does not count as
    // loopback here, and the scheme is compared with case.
    const Case cases[] = {
        {nlohmann::json::object(), gw},
        {{{"url", nullptr}}, gw},
        {{{"url", "https://ollama.example/download"}}, "https://ollama.example/download"},
        {{{"url", "http://127.0.0.1:3100/x"}}, "http://127.0.0.1:3100/x"},
        {{{"url", "http://127.0.0.10/"}}, "http://127.0.0.10/"},  // a plain prefix test
        {{{"url", "http://localhost:3100/"}}, gw},
        {{{"url", "HTTPS://example.com"}}, gw},
        {{{"url", "mailto:team@example.com"}}, gw},
        {{{"url", "file:///etc/passwd"}}, gw},
        {{{"url", ""}}, gw},
    };
    for (const auto& c : cases) {
        Shell shell;
        auto a = shell.call("open_in_browser", c.args);
        EXPECT_TRUE(a.ok) << c.args;
        EXPECT_EQ(a.json, nlohmann::json(c.opened).dump()) << c.args;
        EXPECT_EQ(shell.app.opened, std::vector<std::string>{c.opened}) << c.args;
    }
}

TEST(ShellCommands, ArgumentFaultsAndOpenerFailuresReject) {
    Shell shell;
    // A url of the wrong type is an argument fault, unlike a null one, which counts as absent.
    auto wrong = shell.call("open_in_browser", {{"url", 42}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.json, R"("invalid args `url` for command `open_in_browser`: invalid type: integer `42`, expected a string")");
    EXPECT_TRUE(shell.app.opened.empty()) << "nothing is opened for a refused call";

    shell.app.open_error = "no handler for https";
    auto failed = shell.call("open_in_browser", {{"url", "https://example.com"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, R"("failed to open browser: no handler for https")");
}

TEST(ShellCommands, UnknownNamesAreLeftToTheFramework) {
    Shell shell;
    // Names are matched exactly, so a capital letter or a trailing space makes a name unknown. The
    // dispatcher returns false for it.
    for (const char* name : {"Get_Desktop_Info", "get_desktop_info ", "", "plugin:window|title", "open_in_browser2"}) {
        auto c = make_call(name);
        EXPECT_FALSE(td::dispatch_shell_command(shell.app, c.invocation)) << name;
    }
}

TEST(ShellCommands, AppPagesOnlyCommandsCheckTheCaller) {
    Shell shell;
    int runs = 0;
    // A private table lets the caller check be tested by itself, with a command that just counts
    // its runs and resolves.
    const td::ShellCommand table[] = {
        {.name = "guarded", .run = [&](wv::App&, td::AppCoreState&, wv::Invocation& c) { ++runs; c.resolve("1"); },
         .async = true, .app_pages_only = true},
    };
    struct Case { std::string page; bool main_frame; bool allowed; };
    const Case cases[] = {
        {"ternivaldo://localhost/index.html", true, true},
        {"ternivaldo://localhost", true, true},
        {"http://127.0.0.1:41234/", true, true},
        {"http://127.0.0.1:41234", true, true},
        {"http://127.0.0.1:41234/studio/board", true, true},
        {"ternivaldo://localhost/index.html", false, false},
        {"http://127.0.0.1:412345/", true, false},
        {"https://cn.ternivaldo.example/", true, false},
        {"ternivaldo://localhostevil/", true, false},
    };
    for (const auto& c : cases) {
        auto call = make_call("guarded", nlohmann::json::object(), c.page, c.main_frame);
        int before = runs;
        ASSERT_TRUE(td::dispatch_with(table, shell.app, shell.state, call.invocation));
        EXPECT_EQ(runs - before, c.allowed ? 1 : 0) << c.page;
        EXPECT_EQ(call.answer->ok, c.allowed) << c.page;
        if (!c.allowed) {
            EXPECT_EQ(call.answer->json, R"("command not allowed for this page")") << c.page;
        }
    }
    // Five rows are allowed and share this shell; refused calls must not reach run_async.
    EXPECT_EQ(shell.app.async_runs, 5) << "allowed async commands go to the framework's pool";
}

TEST(ShellCommands, UnansweredCallsStillSettle) {
    auto c = make_call("whatever");
    // This drops the last reference to the invocation, and its destruction must reject the pending
    // call.
    c.invocation.reset();
    EXPECT_TRUE(c.answer->answered);
    EXPECT_FALSE(c.answer->ok);
}

namespace {

// A shell whose updater keeps its folders in a test folder.
struct UpdateShell : Shell {
    ternivaldo::testing::TempDir tmp;
    // The updater is set after the base has registered the state, which works because the
    // registered pointer refers to this same object.
    UpdateShell() { state.updater = ternivaldo::updater::create_updater_state(tmp / "dl", tmp / "hf"); }
};

}  // namespace

TEST(ShellCommands, UpdateCommandsAnswerOnlyTheAppsPages) {
    UpdateShell shell;
    for (const char* name : {"check_for_update", "get_update_status", "download_update", "install_update"}) {
        auto c = make_call(name, {{"url", "https://h/x.exe"}}, "https://us.ternivaldo.example/");
        ASSERT_TRUE(td::dispatch_shell_command(shell.app, c.invocation)) << name;
        EXPECT_FALSE(c.answer->ok) << name;
        EXPECT_EQ(c.answer->json, R"("command not allowed for this page")") << name;
    }
    // The idle state shows that download_update was stopped before it began a download.
    EXPECT_EQ(ternivaldo::updater::download_state_snapshot(*shell.state.updater).status,
              ternivaldo::updater::UpdateStatus::idle);
}

TEST(ShellCommands, UpdateCheckAndDownloadRunOnTheShellsClient) {
    using ternivaldo::testing::FakePeer;
    using ternivaldo::testing::Reply;
    const std::string installer(1000, 'i');
    // The manifest has its own path; other requests get the installer's bytes.
    FakePeer host([&](const ternivaldo::testing::RecordedRequest& r) {
        if (r.target == "/latest.json") return Reply::json(200, R"({"version":"0.3.18"})");
        return Reply{.body = installer};
    });
    UpdateShell shell;
    shell.state.update_manifest_url = host.url() + "/latest.json";

    auto check = shell.call("check_for_update");
    ASSERT_TRUE(check.ok);
    auto json = nlohmann::json::parse(check.json);
    EXPECT_EQ(json["current_version"], "0.3.17");
    EXPECT_EQ(json["update_available"], true);
    EXPECT_EQ(json["download_state"]["status"], "idle");
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_FALSE(host.requests()[0].header("user-agent")) << "the shell's client sends no agent of its own";

    auto missing = shell.call("download_update", {{"version", "0.3.18"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, R"("invalid args `url` for command `download_update`: missing required key url")");
    // The argument key is expectedSha256, while the error text uses expected_sha256. The digest is
    // mandatory.
    auto no_digest = shell.call("download_update", {{"url", host.url() + "/setup.exe"}});
    EXPECT_FALSE(no_digest.ok);
    EXPECT_EQ(no_digest.json, R"("invalid download request: expected_sha256 is required")");

    // The fake framework runs the command inline, so the download has ended when it answers.
    auto started = shell.call("download_update", {{"url", host.url() + "/setup.exe"},
                                                  {"expectedSha256", ternivaldo::common::sha256_hex(installer)},
                                                  {"version", "0.3.18"},
                                                  {"filename", nullptr}});
    ASSERT_TRUE(started.ok) << started.json;
    // The answer holds the state from the start of the download, although the download has
    // finished by now; the next call sees ready.
    EXPECT_EQ(nlohmann::json::parse(started.json)["status"], "downloading");
    auto status = nlohmann::json::parse(shell.call("get_update_status").json);
    EXPECT_EQ(status["status"], "ready");
    // With a null filename the name comes from the last part of the URL.
    EXPECT_EQ(status["filename"], "setup.exe");

    // The argument type is checked before the platform, so this error differs from the one below.
    auto wrong = shell.call("install_update", {{"dryRun", "yes"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.json,
              R"("invalid args `dryRun` for command `install_update`: invalid type: string \"yes\", expected a boolean")");
    // This build runs on Linux, which has no self-update script.
    auto install = shell.call("install_update", {{"dryRun", true}, {"reveal", nullptr}});
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.json, R"("auto-install is not supported on platform: linux")");
}
