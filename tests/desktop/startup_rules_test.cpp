/*
 * Checks two decisions taken at startup from environment variables: whether a stack start is
 * requested, with which root and web mode, and whether the main window is sent to the gateway.
 * Both tests walk a table of made-up environments, passed through fake_env and text_env, so the
 * real environment is not consulted. The second test hands the setup hook a recording app and
 * compares the navigations it collected.
 */
#include "desktop/src/startup_rules.hpp"
#include "tests/support/fake_env.hpp"

#include <gtest/gtest.h>

namespace td = ternivaldo::desktop;
namespace wv = ternivaldo::webview;
using ternivaldo::testing::fake_env;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;
// The bytes 0xff and 0xfe never occur in UTF-8, so a variable with this value has to be treated as
// if it were not set.
const std::string kNotUtf8 = "/opt/\xff\xfe";

TEST(StartupRules, WhenAndHowTheStackStarts) {
    struct Case {
        const char* what;
        Vars vars;
        // Empty when no start may be requested.
        std::optional<std::pair<std::string, std::string>> request;  // root, web mode
    };
    // Only the exact text "1" switches the start on, and a root must be present as valid text.
    // Values are not trimmed, and blank differs from unset: an empty web mode stays empty, while a
    // missing or undecodable one becomes "start".
    const Case cases[] = {
        {"exactly 1", {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", "/srv/stack"}},
         std::pair<std::string, std::string>{"/srv/stack", "start"}},
        {"unset", {{"TERNIVALDO_RUNTIME_ROOT", "/srv/stack"}}, std::nullopt},
        {"true", {{"TERNIVALDO_AUTO_START_STACK", "true"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}}, std::nullopt},
        {"yes", {{"TERNIVALDO_AUTO_START_STACK", "yes"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}}, std::nullopt},
        {"' 1'", {{"TERNIVALDO_AUTO_START_STACK", " 1"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}}, std::nullopt},
        {"'1 '", {{"TERNIVALDO_AUTO_START_STACK", "1 "}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}}, std::nullopt},
        {"01", {{"TERNIVALDO_AUTO_START_STACK", "01"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}}, std::nullopt},
        {"no root", {{"TERNIVALDO_AUTO_START_STACK", "1"}}, std::nullopt},
        {"root not text", {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", kNotUtf8}}, std::nullopt},
        {"blank root kept",
         {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", " "}},
         std::pair<std::string, std::string>{" ", "start"}},
        {"blank mode kept",
         {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}, {"TERNIVALDO_WEB_MODE", ""}},
         std::pair<std::string, std::string>{"/r", ""}},
        {"mode untrimmed",
         {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}, {"TERNIVALDO_WEB_MODE", " dev "}},
         std::pair<std::string, std::string>{"/r", " dev "}},
        {"mode not text is unset",
         {{"TERNIVALDO_AUTO_START_STACK", "1"}, {"TERNIVALDO_RUNTIME_ROOT", "/r"}, {"TERNIVALDO_WEB_MODE", "\xc3"}},
         std::pair<std::string, std::string>{"/r", "start"}},
    };
    for (const auto& c : cases) {
        auto got = td::stack_request(ternivaldo::text_env(fake_env(c.vars)));
        // Stops the test on a mismatch, so that the expected pair below is dereferenced only when
        // it exists.
        ASSERT_EQ(got.has_value(), c.request.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(std::make_pair(got->root, got->web_mode), *c.request) << c.what;
        }
    }
}

// Records where the setup hook sends the window.
class NavigationApp final : public wv::App {
public:
    explicit NavigationApp(bool has_main) : has_main_(has_main) {}
    bool has_window(std::string_view label) const override { return has_main_ && label == "main"; }
    // The call is recorded before the error is returned, so a refused navigation still shows up in
    // the list.
    std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
        navigations.emplace_back(std::string(label) + " " + std::string(url));
        return std::unexpected("navigation refused");  // an error the hook must swallow
    }
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> reveal_item(std::string_view) override { return {}; }
    // Runs the work at once on the calling thread, so whatever the hook hands over is finished
    // before the hook returns and the list can be read without waiting.
    void run_async(std::function<void()> work) override { work(); }
    void request_exit() override {}
    std::vector<std::string> navigations;

private:
    bool has_main_;
};

// A navigation needs three things together: the folder variable set to valid text, a window
// labelled main and a gateway address that parses. Each of the last four rows takes one away and
// expects no navigation. The variable's content does not matter, as the blank row shows.
TEST(StartupRules, SetupHookSendsTheWindowToTheGatewayOnlyWithAStaticFolder) {
    struct Case {
        const char* what;
        Vars vars;
        bool has_main;
        std::string gateway_url;
        std::vector<std::string> navigations;
    };
    const std::string gw = "http://127.0.0.1:4317";
    const Case cases[] = {
        {"set", {{"TERNIVALDO_STATIC_WEB_DIR", "/srv/web"}}, true, gw, {"main " + gw}},
        {"blank counts", {{"TERNIVALDO_STATIC_WEB_DIR", ""}}, true, gw, {"main " + gw}},
        {"unset", {}, true, gw, {}},
        {"not text is unset", {{"TERNIVALDO_STATIC_WEB_DIR", kNotUtf8}}, true, gw, {}},
        {"no window main", {{"TERNIVALDO_STATIC_WEB_DIR", "/srv/web"}}, false, gw, {}},
        {"url does not parse", {{"TERNIVALDO_STATIC_WEB_DIR", "/srv/web"}}, true, "not a url", {}},
    };
    for (const auto& c : cases) {
        // A new app for each row keeps one row's navigations out of the next.
        NavigationApp app(c.has_main);
        td::setup_main_window(app, c.gateway_url, ternivaldo::text_env(fake_env(c.vars)));
        EXPECT_EQ(app.navigations, c.navigations) << c.what;
    }
}

}  // namespace
