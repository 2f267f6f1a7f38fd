// The real program in a virtual display: the embedded page shows, reaches the shell through the
// bridge and the gateway over HTTP, the policy stops a tampered script, SIGTERM ends it all.
#include "core/platform/process.hpp"
#include "desktop_process.hpp"
#include "screen.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tp = ternivaldo::platform;
using ternivaldo::testing::Desktop;
using ternivaldo::testing::Area;
using ternivaldo::testing::colour_areas;
using ternivaldo::testing::page_colours;
using ternivaldo::testing::page_is_shown;
using ternivaldo::testing::screen_colours;
using ternivaldo::testing::FakePeer;
using ternivaldo::testing::Surroundings;
using ternivaldo::testing::RecordedRequest;
using ternivaldo::testing::Reply;
using ternivaldo::testing::eventually;
using ternivaldo::testing::kBootPageAsked;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::loopback_port_accepts;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using ternivaldo::testing::read_file;

// What the boot page shows: the update banner is a card-wide panel in the muted colour framed
// by the accent; the model box is the wide muted panel below it, tall enough to hold model rows
// (with no rows it is one line high).
struct BootScreen {
    std::optional<Area> banner;
    std::optional<Area> model_box;
    long accent_pixels = 0;
};

BootScreen boot_screen(const fs::path& shot) {
    BootScreen screen;
    auto colours = screen_colours(shot);
    screen.accent_pixels = colours["#EC4899"];
    auto panels = colour_areas(shot, "#F1F5F9", 600);
    std::ranges::sort(panels, {}, &Area::y);
    for (const auto& panel : panels) {
        if (!screen.banner && panel.height >= 40 && panel.height < 120 && screen.accent_pixels >= 2 * panel.width)
            screen.banner = panel;
        else if (screen.banner && !screen.model_box && panel.height >= 150)
            screen.model_box = panel;
    }
    return screen;
}

// The _NET_WM_ICON of the top-level window titled `title`: width, height, then ARGB pixels.
std::vector<unsigned long> window_icon(const std::string& title) {
    // As numbers, not the picture xprop draws of an icon by default.
    auto prop = tp::run_capture(
        {.program = "xprop", .args = {"-name", title, "-f", "_NET_WM_ICON", "32c", "=$0+\\n", "_NET_WM_ICON"}}, 10s);
    std::vector<unsigned long> values;
    if (!prop || prop->exit_code != 0) return values;
    auto eq = prop->out.find('=');
    if (eq == std::string::npos) return values;
    std::istringstream in(prop->out.substr(eq + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoul(item));
    return values;
}

}  // namespace

TEST(Window, ShowsThePageReachesTheGatewayAndEndsOnSigterm) {
    auto colours = page_colours();
    ASSERT_GE(colours.size(), 2u) << "the page's style names its colours";
    Desktop desktop(TERNIVALDO_DESKTOP_EXE);
    auto port = desktop.gateway_port();
    ASSERT_TRUE(port) << "the gateway listens before the window opens";
    auto stack = desktop.stack_pid();
    ASSERT_TRUE(stack) << "the local stack was started";

    // The page learns gateway_url only through the bridge, so a status request from the
    // embedded page's origin shows that both the bridge and the policy let it through.
    EXPECT_TRUE(desktop.gateway_answered(kBootPageAsked, 90s))
        << read_file(desktop.request_log());

    const fs::path shot = fs::path(TERNIVALDO_BINARY_DIR) / "tests" / "window" / "window.png";
    EXPECT_TRUE(eventually([&] { return page_is_shown(screen_colours(shot), colours); }, 60s, 500ms))
        << "the window shows the page's colours";

    // The icon the program carries, at the standard size, opaque in its middle.
    auto icon = window_icon("Ternivaldo");
    ASSERT_EQ(icon.size(), 2u + 32u * 32u) << "the window has a 32 x 32 icon";
    EXPECT_EQ(std::tie(icon[0], icon[1]), std::make_tuple(32ul, 32ul));
    EXPECT_EQ(icon[2] >> 24, 0u) << "its corner is transparent";
    EXPECT_EQ(icon[2 + 16 * 32 + 16] & 0xFFFFFFu, 0xFFFFFFu) << "its middle is the white T";

    EXPECT_EQ(desktop.terminate(), 0) << "SIGTERM ends the process within its bounds";
    EXPECT_FALSE(loopback_port_accepts(*port)) << "the gateway's port is free";
    EXPECT_TRUE(desktop.stack().gone(10s)) << "the stack and its grandchild are gone";
}

TEST(Window, PolicyStopsATamperedInlineScript) {
    auto colours = page_colours();
    Desktop desktop(TERNIVALDO_TAMPERED_EXE);
    ASSERT_TRUE(desktop.gateway_port());
    auto shot = desktop.home() / "tampered.png";
    // The style (with its nonce) still applies, so the page shows; its script must not run.
    EXPECT_TRUE(eventually([&] { return page_is_shown(screen_colours(shot), colours); }, 60s, 500ms));
    EXPECT_FALSE(desktop.gateway_answered(kBootPageAsked, 5s))
        << "the tampered script ran";
    EXPECT_TRUE(desktop.terminate());
}

TEST(Window, BusyPortEndsTheStartBeforeAnyWindow) {
    const auto listener = ternivaldo::testing::listen_on_loopback(4);
    TempDir home;
    // No display at all: the gateway's failure must come first.
    auto run = tp::run_capture({.program = "sh",
                                .args = {"-c", "exec \"$0\" 2>&1", TERNIVALDO_DESKTOP_EXE},
                                .env = {{"HOME", home.path().string()},
                                        {"DISPLAY", ":none"},
                                        {"TERNIVALDO_DATA_DIR", (home / "data").string()},
                                        {"TERNIVALDO_CORE_HOST", "127.0.0.1"},
                                        {"TERNIVALDO_CORE_PORT", std::to_string(listener.port)}}},
                               60s);
    close(listener.fd);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 101);
    EXPECT_TRUE(run->out.starts_with("failed to start ternivaldo-core local gateway: ")) << run->out;
}

// The boot page in the real window, with Ollama running but the recommended chat model missing
// and a newer version on the update host: the update banner and the model box both show.
class BootPage : public ::testing::TestWithParam<const char*> {};

TEST_P(BootPage, ShowsTheUpdateBannerAndTheModelBox) {
    const std::string language = GetParam();
    Surroundings around{
        .ollama = Reply::json(200, R"({"models":[{"name":"qwen3-embedding:0.6b","size":639000000}]})"),
        .update_host = Reply::json(200, R"({"version":"0.4.0","notes":"Faster start","windows":{)"
                                        R"("url":"https://updates.ternivaldo.example/Ternivaldo-0.4.0.exe",)"
                                        R"("sha256":"9f2c4be7c1d0a3e5b6f7a8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7a8b9c0d",)"
                                        R"("size":104857600}})"),
        .language = language == "zh" ? "zh_CN" : "en_US",
    };
    Desktop desktop(TERNIVALDO_DESKTOP_EXE, std::move(around));
    ASSERT_TRUE(desktop.gateway_answered("GET /_core/models/status 200 ternivaldo://localhost", 60s));
    ASSERT_TRUE(desktop.gateway_answered("GET /_core/update-check 200 ternivaldo://localhost", 10s));
    EXPECT_TRUE(desktop.ollama().wait_for_requests(1, 10s));
    EXPECT_TRUE(desktop.update_host().wait_for_requests(1, 10s));

    // Kept beside the test program for people to look at.
    const fs::path shot = fs::path(TERNIVALDO_BINARY_DIR) / "tests" / "window" / ("boot-page-" + language + ".png");
    BootScreen screen;
    EXPECT_TRUE(eventually([&] { return (screen = boot_screen(shot)).banner && screen.model_box; }, 30s, 500ms))
        << "banner " << screen.banner.has_value() << ", model box " << screen.model_box.has_value() << ", accent "
        << screen.accent_pixels << " (" << shot << ")";
    EXPECT_EQ(desktop.terminate(), 0);
}

// With every recommended model in place the page opens the workspace under gateway_url by
// itself; the web upstream then sees the window ask in the user's language.
TEST_P(BootPage, OpensTheWorkspaceInTheUsersLanguageWhenTheModelsAreReady) {
    const std::string language = GetParam();
    Desktop desktop(TERNIVALDO_DESKTOP_EXE,
                    {.ollama = Reply::json(200, R"({"models":[{"name":"qwen3.5:9b"},{"name":"qwen3-embedding:0.6b"}]})"),
                     .language = language == "zh" ? "zh_CN" : "en_US"});
    std::optional<RecordedRequest> opened;
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : desktop.upstream().requests())
            if (r.target == "/studio/board?guest=1") opened = r;
        return opened.has_value();
    }, 60s)) << read_file(desktop.request_log());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(desktop.gateway_answered("GET /studio/board 200 -", 10s)) << "through the gateway's fallback";
    EXPECT_TRUE(opened->header("accept-language").value_or("").starts_with(language == "zh" ? "zh-CN" : "en-US"))
        << opened->header("accept-language").value_or("(none)");
    EXPECT_EQ(desktop.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, BootPage, ::testing::Values("zh", "en"));
