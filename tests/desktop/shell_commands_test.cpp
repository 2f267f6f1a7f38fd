#include "desktop/src/app_state.hpp"
#include "desktop/src/shell_commands.hpp"

#include <gtest/gtest.h>

namespace td = ternivaldo::desktop;
namespace wv = ternivaldo::webview;

namespace {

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

struct Answer {
    bool answered = false;
    bool ok = false;
    std::string json;
};

struct Call {
    std::shared_ptr<wv::Invocation> invocation;
    std::shared_ptr<Answer> answer;
};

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
    EXPECT_EQ(a.json,
              R"({"version":"0.3.17","engine":"ternivaldo-desktop-webkitgtk+ternivaldo-core",)"
              R"("gateway_url":"http://127.0.0.1:41234","runtime_execute_url":"http://127.0.0.1:41234/v1/runtime/execute",)"
              R"("supports_desktop":true,"supports_browser":true,"supports_websocket_proxy":true,)"
              R"("supports_unified_runtime":true})");
}

TEST(ShellCommands, OpenInBrowserKeepsOnlyHttpsAndLoopback) {
    const std::string gw = "http://127.0.0.1:41234";
    struct Case { nlohmann::json args; std::string opened; };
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
    for (const char* name : {"Get_Desktop_Info", "get_desktop_info ", "", "plugin:window|title", "open_in_browser2"}) {
        auto c = make_call(name);
        EXPECT_FALSE(td::dispatch_shell_command(shell.app, c.invocation)) << name;
    }
}

TEST(ShellCommands, AppPagesOnlyCommandsCheckTheCaller) {
    Shell shell;
    int runs = 0;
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
    EXPECT_EQ(shell.app.async_runs, 5) << "allowed async commands go to the framework's pool";
}

TEST(ShellCommands, UnansweredCallsStillSettle) {
    auto c = make_call("whatever");
    c.invocation.reset();
    EXPECT_TRUE(c.answer->answered);
    EXPECT_FALSE(c.answer->ok);
}
