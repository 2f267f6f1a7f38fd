// The window behaves as a browser where the user needs it to: the accelerator keys walk the
// history and reload, window.open from the app's page goes to the system's browser (or says
// it could not), and a dropped file is the framework's event, never a navigation.
#include "core/platform/process.hpp"
#include "desktop_process.hpp"
#include "screen.hpp"
#include "tests/support/eventually.hpp"
#include "x_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

namespace {

namespace tp = ternivaldo::platform;
using ternivaldo::testing::Desktop;
using ternivaldo::testing::Reply;
using ternivaldo::testing::Surroundings;
using ternivaldo::testing::XInput;
using ternivaldo::testing::kBootPageAsked;
using ternivaldo::testing::eventually;
using ternivaldo::testing::page_colours;
using ternivaldo::testing::page_is_shown;
using ternivaldo::testing::screen_colours;
using ternivaldo::testing::read_file;
using namespace std::chrono_literals;

const std::string kWorkspace = "/studio/board?guest=1";

std::size_t workspace_loads(Desktop& desktop) {
    std::size_t n = 0;
    for (const auto& r : desktop.upstream().requests()) n += r.target == kWorkspace;
    return n;
}

// With the models in place the boot page opens the workspace by itself, so the history holds
// the boot page and the workspace; each key must reach the page's history or reload it.
TEST(BrowserKeys, ReloadAndGoBackInTheRealWindow) {
    Desktop desktop(TERNIVALDO_DESKTOP_EXE,
                    {.ollama = Reply::json(200, R"({"models":[{"name":"qwen3.5:9b"},{"name":"qwen3-embedding:0.6b"}]})")});
    ASSERT_TRUE(eventually([&] { return workspace_loads(desktop) == 1; }, 90s)) << "the workspace opened";
    XInput x;
    ASSERT_TRUE(x.connected());
    auto window = x.find_window("Ternivaldo", 10s);
    ASSERT_TRUE(window);

    const std::vector<std::vector<std::string>> reloads = {{"F5"}, {"Control_L", "r"}, {"Control_L", "Shift_L", "r"}};
    for (const auto& keys : reloads) {
        auto before = workspace_loads(desktop);
        x.press(*window, keys);
        EXPECT_TRUE(eventually([&] { return workspace_loads(desktop) > before; }, 20s))
            << keys.back() << " with " << keys.size() - 1 << " modifiers reloads the page";
    }

    // Back to the boot page, which may come from the page cache without a request: its
    // colours on screen show it, and a reload then asks the gateway from its origin again.
    const auto shot = desktop.home() / "keys.png";
    const auto colours = page_colours();
    ASSERT_FALSE(page_is_shown(screen_colours(shot), colours)) << "the workspace shows";
    auto boot_loads = desktop.gateway_count(kBootPageAsked);
    x.press(*window, {"Alt_L", "Left"});
    EXPECT_TRUE(eventually([&] { return page_is_shown(screen_colours(shot), colours); }, 30s, 500ms))
        << "Alt+Left leads back to the boot page";
    x.press(*window, {"F5"});
    EXPECT_TRUE(eventually([&] { return desktop.gateway_count(kBootPageAsked) > boot_loads; }, 20s))
        << "the boot page reloaded";
    EXPECT_EQ(desktop.terminate(), 0);
}

// The probe page reported `what` within `bound`, as the gateway logged it.
bool probed(Desktop& desktop, const std::string& what, std::chrono::milliseconds bound) {
    return desktop.gateway_saw("GET /_core/probe/" + what, "ternivaldo://localhost", bound);
}

// A desktop whose only handlers are this test's: with a browser installed, https addresses go
// to a script that writes down what it was given. The machine's own browser must never start.
struct Desk {
    ternivaldo::testing::TempDir dir;
    std::filesystem::path browser = dir / "fake-browser";

    explicit Desk(bool browser_installed) {
        dir.write("fake-browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.opened\"\n");
        chmod(browser.c_str(), 0755);
        if (!browser_installed) return;
        dir.write("data/applications/fake-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + browser.string() +
                      " %u\nMimeType=x-scheme-handler/https;\n");
        dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    }
    Surroundings surroundings() const {
        return {.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                        {"XDG_DATA_DIRS", (dir / "data").string()},
                        {"XDG_CONFIG_HOME", (dir / "config").string()},
                        {"XDG_CONFIG_DIRS", (dir / "config").string()},
                        // The one thing WebKit needs from the machine's data folders.
                        {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"}}};
    }
    std::string opened() const { return read_file(browser.string() + ".opened"); }
};

// The names of the probe page's loads so far, from the gateway's log, in order.
std::vector<std::string> probe_loads(Desktop& desktop) {
    std::vector<std::string> loads;
    std::istringstream lines(read_file(desktop.request_log()));
    const std::string mark = "GET /_core/probe/loaded/";
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with(mark)) loads.push_back(l.substr(mark.size(), l.find(' ', mark.size()) - mark.size()));
    return loads;
}

struct NewWindowCase {
    const char* name;
    bool browser_installed;
    const char* reported;
};

class NewWindow : public ::testing::TestWithParam<NewWindowCase> {};

TEST_P(NewWindow, FromTheAppsPageGoesToTheSystemBrowser) {
    Desk desk(GetParam().browser_installed);
    Desktop desktop(TERNIVALDO_PROBE_EXE, desk.surroundings());
    ASSERT_TRUE(probed(desktop, "ready", 90s)) << read_file(desktop.request_log());
    EXPECT_TRUE(probed(desktop, "framework/allowed", 20s)) << "the app's own page may call the framework";
    XInput x;
    auto window = x.find_window("Ternivaldo", 10s);
    ASSERT_TRUE(window);
    x.click(*window);  // window.open needs a user's gesture
    EXPECT_TRUE(probed(desktop, GetParam().reported, 20s)) << read_file(desktop.request_log());
    if (GetParam().browser_installed) {
        EXPECT_TRUE(eventually([&] { return desk.opened() == "https://opened.example/page\n"; }, 20s))
            << "the system's browser got the address";
    }
    EXPECT_EQ(desktop.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, NewWindow,
                         ::testing::Values(NewWindowCase{"with_a_browser", true, "window-open/window"},
                                           NewWindowCase{"without_a_browser", false, "window-open/null"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The model box on the screen now (the wide panel in the muted colour) and the gradient button
// in it; the picture is kept in `shot`.
struct ModelBox {
    ternivaldo::testing::Area box;
    ternivaldo::testing::Area button;
};

std::optional<ModelBox> model_box(const std::filesystem::path& shot) {
    using ternivaldo::testing::colour_areas;
    if (!ternivaldo::testing::grab_screen(shot)) return std::nullopt;
    auto panels = colour_areas(shot, "#F1F5F9", 600);
    // The primary buttons run from #F97316 to #EC4899; this is their middle.
    auto buttons = colour_areas(shot, "#F25D57", 60, 30);
    for (const auto& p : panels)
        for (const auto& b : buttons)
            if (b.height >= 20 && b.y > p.y && b.y + b.height < p.y + p.height && b.x > p.x && b.x + b.width < p.x + p.width)
                return ModelBox{p, b};
    return std::nullopt;
}

// The boot page's own road to the browser, as a person takes it: Ollama is not running, so the
// model box offers its download page; a click on the real page's button asks the shell's
// open_in_browser, and when nothing can open the address the model box says so.
class OllamaButton : public ::testing::TestWithParam<bool> {};

TEST_P(OllamaButton, OpensTheDownloadPageThroughTheShellOrSaysWhyNot) {
    const bool browser_installed = GetParam();
    Desk desk(browser_installed);
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, desk.surroundings());
    ASSERT_TRUE(desktop.gateway_answered("GET /_core/models/status 200 ternivaldo://localhost", 90s))
        << read_file(desktop.request_log());
    XInput x;
    auto window = x.find_window("Ternivaldo", 10s);
    ASSERT_TRUE(window);
    // Kept beside the test program for people to look at.
    const auto shot = std::filesystem::path(TERNIVALDO_BINARY_DIR) / "tests" / "window" /
                      (std::string("ollama-button-") + (browser_installed ? "with" : "without") + "-browser.png");
    std::optional<ModelBox> before;
    ASSERT_TRUE(eventually([&] { return (before = model_box(shot)).has_value(); }, 30s, 500ms))
        << "the model box with its button shows (" << shot << ")";
    x.click_at(*window, before->button.x + before->button.width / 2, before->button.y + before->button.height / 2);
    if (browser_installed) {
        EXPECT_TRUE(eventually([&] { return desk.opened() == "https://ollama.com/download\n"; }, 20s))
            << "the system's browser got the address: " << desk.opened();
    } else {
        std::optional<ModelBox> after;
        EXPECT_TRUE(eventually([&] {
            after = model_box(shot);
            return after && after->box.height > before->box.height;
        }, 20s, 500ms)) << "the model box grew by the line that says why (" << shot << ")";
        EXPECT_EQ(desk.opened(), "");
    }
    EXPECT_EQ(desktop.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OllamaButton, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "with_a_browser" : "without_a_browser");
});

TEST(FileDrop, IsTheFrameworksEventAndNeverANavigation) {
    Desktop desktop(TERNIVALDO_PROBE_EXE);
    ASSERT_TRUE(probed(desktop, "ready", 90s)) << read_file(desktop.request_log());
    auto file = desktop.home().write("dropped-file.txt", "dropped");
    XInput x;
    auto window = x.find_window("Ternivaldo", 10s);
    ASSERT_TRUE(window);
    auto [cx, cy] = x.centre(*window);
    auto drag = tp::run_capture({.program = TERNIVALDO_DRAG_SOURCE,
                                 .args = {"file://" + file.string(), std::to_string(cx), std::to_string(cy)},
                                 // GTK's own allocations outlive its main loop; they are not ours to check.
                                 .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}},
                                40s);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->exit_code, 0) << "the drag ended";
    EXPECT_TRUE(probed(desktop, "drop/dropped-file.txt", 20s)) << read_file(desktop.request_log());
    // After the drop the page that was there still answers a key, under the name of its one
    // load: neither the file nor a reload took its place.
    const auto loads = probe_loads(desktop);
    ASSERT_EQ(loads.size(), 1u) << read_file(desktop.request_log());
    x.press(*window, {"k"});
    EXPECT_TRUE(probed(desktop, "key/k/" + loads[0], 20s)) << read_file(desktop.request_log());
    EXPECT_EQ(probe_loads(desktop), loads) << "the page loaded again";
    EXPECT_EQ(desktop.terminate(), 0);
}

}  // namespace

namespace {

// With a static web folder the setup hook sends the window to the gateway; the page there has
// the bridge but is not the app's own content, so the framework refuses it its commands. The
// same page under another host name gets no bridge at all.
TEST(GatewayPage, TheSetupHookSendsTheWindowThereAndTheFrameworkRefusesIt) {
    ternivaldo::testing::TempDir web;
    web.write("index.html",
              "<!doctype html><title>static</title><script>"
              "const bridge = typeof window.__TERNIVALDO__;"
              "if (location.hostname === '127.0.0.1') {"
              "  fetch('/_core/probe/loopback-bridge/' + bridge);"
              "  window.__TERNIVALDO__.core.invoke('plugin:app|version').then("
              "    () => fetch('/_core/probe/gateway-page/allowed'),"
              "    () => fetch('/_core/probe/gateway-page/refused').then(() => {"
              "      location.href = location.href.replace('127.0.0.1', 'localhost'); }));"
              "} else {"
              "  fetch('/_core/probe/other-host-bridge/' + bridge);"
              "}"
              "</script>");
    Desktop desktop(TERNIVALDO_PROBE_EXE, {.env = {{"TERNIVALDO_STATIC_WEB_DIR", web.path().string()}}});
    EXPECT_TRUE(desktop.gateway_saw("GET /_core/probe/loopback-bridge/object", "-", 90s)) << read_file(desktop.request_log());
    EXPECT_TRUE(desktop.gateway_saw("GET /_core/probe/gateway-page/refused", "-", 20s)) << read_file(desktop.request_log());
    EXPECT_FALSE(desktop.gateway_saw("GET /_core/probe/gateway-page/allowed", "-", 0s));
    EXPECT_TRUE(desktop.gateway_saw("GET /_core/probe/other-host-bridge/undefined", "-", 20s))
        << "only the app's own pages get the bridge: " << read_file(desktop.request_log());
    EXPECT_EQ(desktop.terminate(), 0);
}

}  // namespace
