#include "core/updater/install.hpp"

#include "core/common/hash.hpp"
#include "core/common/json_writer.hpp"
#include "core/platform/process.hpp"
#include "core/updater/download.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace ternivaldo::updater {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// One recorded helper start, with the arguments kept as separate strings so that tests can see
// where one argument ends and the next begins.
struct Spawned {
    std::string program;
    std::vector<std::string> args;
};

// A machine where the temporary folder and the running program live in a test folder and
// started helpers are only recorded.
struct Machine {
    TempDir tmp;
    // Built from tmp, so tmp has to stay declared above it. Members are destroyed in reverse
    // order, so the folder also outlives the updater state.
    UpdaterStateHandle updater = create_updater_state(tmp / "dl", tmp / "hf");
    std::vector<Spawned> spawned;
    // When set, the fake spawn fails with this text. The attempt is still recorded.
    std::optional<std::string> spawn_error;
    InstallHost host;

    // The spawn callback captures this, so a Machine must stay at the address where it was
    // constructed. Copying or moving one would leave the callback writing into the old object.
    Machine() {
        fs::create_directories(tmp / "temp");
        // With this default, a real install for Windows or macOS is refused. Tests that need one
        // to go through change the running platform first.
        host.running_platform = "linux";
        // Nothing is created at this path, nor are its folders. The search for an installed
        // executable therefore finds nothing unless a test writes one, which is why many expected
        // Windows scripts have an empty target.
        host.current_exe = tmp / "app" / "bin" / "ternivaldo-desktop";
        host.temp_dir = tmp / "temp";
        host.pid = 4242;
        host.spawn_detached = [this](const std::string& program,
                                     const std::vector<std::string>& args) -> std::expected<void, std::string> {
            // Recorded before the error check, so that a failed start can still be examined.
            spawned.push_back({program, args});
            if (spawn_error) return std::unexpected(*spawn_error);
            return {};
        };
    }

    // A finished, verified download of `content`.
    fs::path ready_download(std::string_view content = "installer bytes") {
        // The file and the stored hash come from the same content, so hashing the file again
        // matches until a test overwrites it. The state is stored directly, with no network
        // transfer.
        auto path = tmp.write("dl/setup.exe", content);
        DownloadState ready;
        ready.status = UpdateStatus::ready;
        ready.version = "0.4.0";
        ready.file_path = path.string();
        ready.filename = "setup.exe";
        ready.sha256 = common::sha256_hex(content);
        ready.percent = 100;
        store_download_state(*updater, ready);
        return path;
    }

    std::expected<InstallUpdateResult, std::string> install(InstallUpdateRequest request) {
        return install_downloaded_update(*updater, request, host);
    }
    // Scripts are written to this folder, so an empty folder after a call means that none was
    // written or that it was removed again.
    bool temp_is_empty() const { return fs::is_empty(tmp / "temp"); }
};

// Expects both paths already escaped for a batch file, because it inserts them unchanged. Escaping
// them here would repeat the logic under test and could hide a mistake in it.
std::string windows_golden(std::string_view installer, std::string_view target) {
    std::string out;
    for (std::string_view line : {
             std::string_view("@echo off"), std::string_view("setlocal")}) {
        // Every line, the last one included, ends in CR LF, and the comparison is exact, so a bare
        // LF in the script fails the test.
        out.append(line).append("\r\n");
    }
    out.append("set \"INSTALLER=").append(installer).append("\"\r\n");
    out.append("set \"TARGET_EXE=").append(target).append("\"\r\n");
    for (std::string_view line : {
             "set \"LOG=%TEMP%\\ternivaldo-auto-update.log\"",
             "echo [%DATE% %TIME%] Start Ternivaldo Windows silent self-update >> \"%LOG%\"",
             "timeout /t 2 /nobreak >nul",
             "taskkill /IM ternivaldo-desktop.exe /F >nul 2>&1",
             "taskkill /IM Ternivaldo.exe /F >nul 2>&1",
             "taskkill /IM ternivaldo-core.exe /F >nul 2>&1",
             "timeout /t 1 /nobreak >nul",
             "\"%INSTALLER%\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP-",
             "echo [%DATE% %TIME%] Installer exit code: %ERRORLEVEL% >> \"%LOG%\"",
             "timeout /t 1 /nobreak >nul",
             "if not \"%TARGET_EXE%\"==\"\" if exist \"%TARGET_EXE%\" (",
             "start \"\" \"%TARGET_EXE%\"",
             ") else if exist \"%LOCALAPPDATA%\\Programs\\Ternivaldo\\Ternivaldo.exe\" (",
             "start \"\" \"%LOCALAPPDATA%\\Programs\\Ternivaldo\\Ternivaldo.exe\"",
             ") else if exist \"%ProgramFiles%\\Ternivaldo\\Ternivaldo.exe\" (",
             "start \"\" \"%ProgramFiles%\\Ternivaldo\\Ternivaldo.exe\"",
             ")",
             "echo [%DATE% %TIME%] Relaunched Ternivaldo >> \"%LOG%\"",
             "del /f /q \"%~f0\" >nul 2>&1",
         }) {
        out.append(line).append("\r\n");
    }
    return out;
}

TEST(InstallScripts, WindowsScriptIsTheGoldenTextWithCmdQuoting) {
    // Each row holds the installer, the target and their expected quoted forms. Only percent signs
    // change: a batch file reads %% as one literal percent, so C:\%PATH%\x.exe becomes
    // C:\%%PATH%%\x.exe and is not expanded, while two percent signs become four. Spaces, & and ^
    // stay as they are because the assignment is wrapped in double quotes.
    const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
        {"C:\\Users\\ana\\Downloads\\setup.exe", "", "C:\\Users\\ana\\Downloads\\setup.exe", ""},
        {"C:\\Users\\José Ñ\\Down loads\\100% & more\\set^up.exe", "C:\\Program Files\\Ternivaldo\\Ternivaldo.exe",
         "C:\\Users\\José Ñ\\Down loads\\100%% & more\\set^up.exe", "C:\\Program Files\\Ternivaldo\\Ternivaldo.exe"},
        {"C:\\%PATH%\\x.exe", "D:\\%%\\t.exe", "C:\\%%PATH%%\\x.exe", "D:\\%%%%\\t.exe"},
    };
    for (const auto& [installer, target, quoted_installer, quoted_target] : cases) {
        auto script = windows_update_script(installer, target);
        ASSERT_TRUE(script) << installer;
        EXPECT_EQ(*script, windows_golden(quoted_installer, quoted_target)) << installer;
    }
    using namespace std::string_view_literals;
    // A double quote would end the quoted assignment, and a line break would begin a new command,
    // so such paths are refused instead of escaped. The sv suffix matters for the last value: it
    // keeps all six characters, whereas a plain literal would stop at the NUL and leave the
    // acceptable path C:\a.
    for (std::string_view bad : {"C:\\a\"b.exe"sv, "C:\\a\r\nb.exe"sv, "C:\\a\nb.exe"sv, "C:\\a\0b"sv}) {
        auto script = windows_update_script(bad, "");
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error(), "installer path cannot be used in the update script");
        // The target is held to the same rule, even when the installer path is fine.
        EXPECT_FALSE(windows_update_script("C:\\ok.exe", bad));
    }
}

// Inside single quotes a shell treats every character literally except the single quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again, so
// it's becomes 'it'\''s'. Empty text must give '' because otherwise the word would vanish from the
// command.
TEST(InstallScripts, ShellSingleQuoteMakesOneWord) {
    EXPECT_EQ(shell_single_quote("/tmp/a b"), "'/tmp/a b'");
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_single_quote(""), "''");
}

std::string run_sh(const std::string& text) {
    auto run = platform::run_capture({.program = "sh", .args = {"-c", text}, .capture_stdout = true},
                                     std::chrono::seconds(10));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(run) << run.error().message();
    // ASSERT macros need a function returning void, so a failed start is reported above and
    // answered here with empty output, which the caller's comparison then rejects as well.
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0) << text;
    return run->out;
}

// The macOS tools the script calls, as shell stand-ins that write down each call: hdiutil
// mounts (and detaches) a "DMG" holding a new app, ditto copies, and nothing that quits or kills another
// program reaches one (pgrep finds nothing running).
struct FakeMac {
    TempDir tmp;
    fs::path calls = tmp / "calls.log";

    FakeMac() {
        const std::string log = "echo \"$(basename \"$0\") $*\" >> '" + calls.string() + "'\n";
        tool("hdiutil", log +
                            "[ \"$1\" = detach ] && rm -rf \"$2/Ternivaldo.app\"\n"
                            "[ \"$1\" = attach ] || exit 0\n"
                            "while [ $# -gt 0 ]; do [ \"$1\" = -mountpoint ] && mnt=$2; shift; done\n"
                            "mkdir -p \"$mnt/Ternivaldo.app\" && echo new > \"$mnt/Ternivaldo.app/version\"\n");
        tool("ditto", log + "cp -R \"$1\" \"$2\"\n");
        tool("pgrep", log + "exit 1\n");
        for (const char* quiet : {"xattr", "osascript", "pkill", "open"}) tool(quiet, log);
    }
    void tool(const std::string& name, const std::string& body) {
        fs::permissions(tmp.write("bin/" + name, "#!/bin/sh\n" + body), fs::perms::owner_all);
    }
    // Runs the script with the tools first on PATH and its /tmp names inside this folder.
    std::optional<int> run(std::string script) {
        // Its own names stand in double quotes; the paths it was given, in single ones.
        const std::string own_tmp = "\"" + (tmp / "tmp").string() + "/";
        for (auto at = script.find("\"/tmp/"); at != std::string::npos; at = script.find("\"/tmp/", at + own_tmp.size()))
            script.replace(at, 6, own_tmp);
        fs::create_directories(tmp / "tmp");
        const auto path = tmp.write("update.sh", script);
        auto ran = platform::run_capture(
            {.program = "sh", .args = {path.string()}, .env = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}}},
            std::chrono::seconds(30));
        if (!ran) return std::nullopt;
        return ran->exit_code;
    }
    // The tools in the order called; hdiutil with what it was asked to do.
    std::vector<std::string> tools_called() const {
        std::vector<std::string> names;
        std::istringstream lines(read_file(calls));
        for (std::string line; std::getline(lines, line);) {
            const auto name = line.substr(0, line.find(' '));
            names.push_back(name == "hdiutil" ? line.substr(0, line.find(' ', name.size() + 1)) : name);
        }
        return names;
    }
};

// What the script must do, run with stand-ins of the macOS tools: stage the new app before
// the old one is quit, swap it in, detach the image, start the new app, and delete nothing but
// its own staging copies and itself, with paths that hold every awkward character whole.
TEST(InstallScripts, MacosScriptStagesQuitsSwapsAndRelaunchesInThatOrder) {
    FakeMac mac;
    const std::string apps = "Apps it's \"here\" $(touch x) 100%";
    const fs::path dir = mac.tmp / apps;
    const fs::path app = dir / "Ternivaldo.app";
    mac.tmp.write(apps + "/Ternivaldo.app/version", "old");
    mac.tmp.write(apps + "/Ternivaldo.app/user-file", "of the old app");
    mac.tmp.write(apps + "/Other.app/x", "other");
    const fs::path dmg = mac.tmp.write("Down loads/it's `id` new.dmg", "image");

    const std::string script = macos_update_script(dmg.string(), app.string(), dir.string());
    ASSERT_EQ(mac.run(script), 0) << read_file(mac.tmp / "tmp" / "ternivaldo-auto-update.log");

    EXPECT_EQ(mac.tools_called(), (std::vector<std::string>{"hdiutil attach", "ditto", "xattr", "osascript", "pgrep",
                                                            "pkill", "pkill", "hdiutil detach", "open"}))
        << read_file(mac.calls);
    EXPECT_NE(read_file(mac.calls).find("\nopen -n " + app.string() + "\n"), std::string::npos) << "the new app starts";
    EXPECT_EQ(read_file(app / "version"), "new\n") << "the new app is in place";
    EXPECT_FALSE(fs::exists(app / "user-file")) << "the old app was replaced whole, not merged";
    EXPECT_EQ(read_file(dmg), "image") << "the downloaded image stays";
    EXPECT_EQ(read_file(dir / "Other.app" / "x"), "other");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"Other.app", "Ternivaldo.app"})) << "no staging or backup copy is left";
    EXPECT_FALSE(fs::exists(mac.tmp / "update.sh")) << "the script deletes itself";
    EXPECT_FALSE(fs::exists(mac.tmp / "x")) << "a path was run as a command";
    std::vector<std::string> in_tmp;
    for (const auto& e : fs::directory_iterator(mac.tmp / "tmp")) in_tmp.push_back(e.path().filename().string());
    EXPECT_EQ(in_tmp, std::vector<std::string>{"ternivaldo-auto-update.log"}) << "the mount point is gone";
}

TEST(InstallScripts, MacosScriptFallsBackToOpeningTheImageWhenItHoldsNoApp) {
    FakeMac mac;
    mac.tool("hdiutil", "echo \"hdiutil $*\" >> '" + mac.calls.string() + "'\n");  // mounts nothing
    const fs::path dir = mac.tmp / "Applications";
    mac.tmp.write("Applications/Ternivaldo.app/version", "old");
    const fs::path dmg = mac.tmp.write("setup.dmg", "image");
    EXPECT_EQ(mac.run(macos_update_script(dmg.string(), (dir / "Ternivaldo.app").string(), dir.string())), 1);
    EXPECT_EQ(read_file(dir / "Ternivaldo.app" / "version"), "old") << "the installed app is untouched";
    EXPECT_EQ(mac.tools_called(), (std::vector<std::string>{"hdiutil attach", "hdiutil detach", "open"}));
    EXPECT_NE(read_file(mac.calls).find("\nopen " + dmg.string() + "\n"), std::string::npos) << "the image opens";
}

TEST(InstallScripts, MacosScriptParsesAndKeepsAwkwardPathsWhole) {
    const std::string dmg = "/Users/ana/Down loads/it's \"new\" $(touch x) `id` 100%.dmg";
    const std::string app = "/Applications/Térni valdo's.app";
    const std::string dir = "/Applications";
    const std::string script = macos_update_script(dmg, app, dir);

    EXPECT_TRUE(script.starts_with("#!/bin/sh\ntrap '' HUP TERM INT\nset -u\nDMG=" + shell_single_quote(dmg) +
                                   "\nTARGET_APP=" + shell_single_quote(app) + "\nTARGET_DIR='/Applications'\n"));
    EXPECT_TRUE(script.ends_with("log \"=== Self-update complete! ===\"\nrm -f \"$0\"\n"));
    EXPECT_EQ(script.find('\r'), std::string::npos);

    TempDir tmp;
    auto path = tmp.write("update.sh", script);
    auto check = platform::run_capture({.program = "sh", .args = {"-n", path.string()}}, std::chrono::seconds(10));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->exit_code, 0);

    // The head of the script (the assignments and its quoting helper) read back by a real
    // shell, and the command run as root parsed by a second shell, keep every path whole.
    const std::string head = script.substr(0, script.find("fallback_open() {"));
    EXPECT_EQ(run_sh(head + "printf '%s\\n' \"$DMG\" \"$TARGET_APP\" \"$TARGET_DIR\""),
              dmg + "\n" + app + "\n" + dir + "\n");
    EXPECT_EQ(run_sh(head + "CMD=\"printf '%s\\n' $(sq \"$DMG\") $(sq \"$TARGET_APP\")\"; sh -c \"$CMD\""),
              dmg + "\n" + app + "\n");
    EXPECT_NE(script.find("ADMIN_CMD=\"rm -rf $(sq \"$NEW_APP\") $(sq \"$BACKUP_APP\") && ditto $(sq \"$SRC_APP\")"),
              std::string::npos);
    EXPECT_NE(script.find("osascript -e 'on run argv' -e 'do shell script (item 1 of argv) with administrator "
                          "privileges' -e 'end run' \"$ADMIN_CMD\""),
              std::string::npos);
}

TEST(Install, RefusesAMissingInstallerBeforeAnythingElse) {
    Machine m;
    // A folder exists at its path, so a plain existence check would accept it. The case below
    // requires it to be refused like an absent file.
    fs::create_directories(m.tmp / "folder");
    // No download is ready, so requests with no path or a blank one have nothing to fall back on.
    // The first and fourth cases also name an unsupported platform, by default or by override, yet
    // get the file error, which shows that the file is checked first.
    const InstallUpdateRequest cases[] = {
        {},
        {.dry_run = true, .platform_override = "windows"},
        {.file_path = (m.tmp / "folder").string(), .dry_run = true, .platform_override = "windows"},
        {.file_path = (m.tmp / "nothing.exe").string(), .platform_override = "linux"},
        {.file_path = "   ", .reveal = true, .platform_override = "windows"},
    };
    for (const auto& request : cases) {
        auto r = m.install(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "downloaded installer file not found");
    }
    EXPECT_TRUE(m.spawned.empty());
}

TEST(Install, RefusesPlatformsItCannotInstallOn) {
    Machine m;
    const auto installer = m.ready_download();
    // The override is trimmed and the message keeps its letter case, so " Windows " is reported as
    // Windows. A blank override counts as absent and falls back to the running platform.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "linux"}, {"linux", "linux"}, {" Windows ", "Windows"}, {"MACOS", "MACOS"}, {"  ", "linux"},
    };
    for (const auto& [platform, named] : cases) {
        auto r = m.install({.platform_override = platform});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "auto-install is not supported on platform: " + named);
    }
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::ready);
    EXPECT_TRUE(m.temp_is_empty());
}

TEST(Install, RevealShowsTheFileAndRunsNothingElse) {
    Machine m;
    // The state stays idle here. Revealing a file needs it to exist but does not need a verified
    // download.
    const auto installer = m.tmp.write("any/setup.exe", "x");
    m.host.running_platform = "windows";
    auto r = m.install({.file_path = " " + installer.string() + " ", .reveal = true, .platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    // Comparing the JSON text also fixes the key order and shows that unset optional fields are
    // left out instead of being written as null.
    EXPECT_EQ(common::to_json_text(install_result_json(*r)),
              R"({"ok":true,"auto_install":false,"dry_run":false,"platform":"windows","file_path":")" +
                  installer.string() + R"("})");
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "explorer");
    // The switch and the path form one argument, joined by the comma.
    EXPECT_EQ(m.spawned[0].args, std::vector<std::string>{"/select," + installer.string()});

    m.host.running_platform = "macos";
    auto mac = m.install({.file_path = installer.string(), .reveal = true, .platform_override = "macos"});
    ASSERT_TRUE(mac);
    EXPECT_FALSE(mac->auto_install || mac->script_path || mac->target_app);
    // The single entry is the Windows start from above, so the macOS reveal started no helper
    // through the host.
    EXPECT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::idle);
}

TEST(Install, WindowsDryRunAnswersTheScriptAndWritesNothing) {
    Machine m;
    const auto installer = m.ready_download();
    const auto before = download_state_snapshot(*m.updater);
    // Both flags are set, and dry run wins: the answer describes an automatic install and no file
    // browser is started. The host runs as linux, so previewing another platform's script is
    // allowed.
    auto r = m.install({.dry_run = true, .reveal = true, .platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->auto_install);
    EXPECT_TRUE(r->dry_run);
    EXPECT_EQ(r->file_path, installer.string());
    EXPECT_FALSE(r->target_app);
    EXPECT_EQ(r->script_content, windows_golden(installer.string(), ""));
    // The path is where a real run would put the script. The empty folder checked below shows that
    // nothing was written there.
    ASSERT_TRUE(r->script_path);
    const fs::path script(*r->script_path);
    EXPECT_EQ(script.parent_path(), m.tmp / "temp");
    EXPECT_TRUE(script.filename().string().starts_with("ternivaldo-auto-update-4242-"));
    EXPECT_EQ(script.extension(), ".cmd");
    EXPECT_TRUE(m.temp_is_empty());
    EXPECT_TRUE(m.spawned.empty());
    EXPECT_EQ(download_state_snapshot(*m.updater), before);

    auto json = install_result_json(*r);
    std::vector<std::string> keys;
    // The keys are collected in output order, and target_app is absent because no installed
    // executable was found.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "auto_install", "dry_run", "platform", "file_path", "script_path",
                                              "script_content"}));
}

TEST(Install, FindsTheInstalledExecutableNearTheRunningOne) {
    Machine m;
    const auto installer = m.tmp.write("x/setup.exe", "x");
    // Each call searches again, so the files added between calls change the answer. No download is
    // ready, which shows that a dry run accepts any existing installer file.
    auto dry = [&] { return m.install({.file_path = installer.string(), .dry_run = true, .platform_override = "windows"}); };
    // The running program is in app/bin, so this file is one folder above it and is found by
    // walking upwards.
    const auto own = m.tmp.write("app/ternivaldo-desktop.exe", "");
    EXPECT_EQ(dry()->target_app, own.string());
    // Nearer folders win, and in one folder the installed name wins over the desktop's own.
    const auto installed = m.tmp.write("app/bin/Ternivaldo.exe", "");
    m.tmp.write("app/bin/ternivaldo-desktop.exe", "");
    EXPECT_EQ(dry()->target_app, installed.string());
    EXPECT_NE(dry()->script_content->find("set \"TARGET_EXE=" + installed.string() + "\"\r\n"), std::string::npos);
    // With no known running program there is nowhere to start the search, and the files written
    // above no longer count.
    m.host.current_exe.reset();
    EXPECT_FALSE(dry()->target_app);
}

TEST(Install, MacosDryRunTargetsTheRunningBundle) {
    Machine m;
    const auto installer = m.tmp.write("x/Ternivaldo.dmg", "x");
    // The target comes from the path text, since none of these bundles is created. The first row
    // is cut at the component ending in .app, and its parent becomes the target folder. In the
    // third row neither .apps nor .App matches, so the ending must be exact in length and case,
    // and the default in /Applications is used.
    const std::tuple<std::optional<fs::path>, std::string, std::string> cases[] = {
        {fs::path("/Users/ana/Apps/Ternivaldo.app/Contents/MacOS/ternivaldo-desktop"), "/Users/ana/Apps/Ternivaldo.app",
         "/Users/ana/Apps"},
        {fs::path("/opt/ternivaldo/bin/ternivaldo-desktop"), "/Applications/Ternivaldo.app", "/Applications"},
        {fs::path("/x.apps/y.App/z"), "/Applications/Ternivaldo.app", "/Applications"},
        {std::nullopt, "/Applications/Ternivaldo.app", "/Applications"},
    };
    for (const auto& [exe, app, dir] : cases) {
        m.host.current_exe = exe;
        auto r = m.install({.file_path = installer.string(), .dry_run = true, .platform_override = "macos"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->target_app, app);
        EXPECT_EQ(r->script_content, macos_update_script(installer.string(), app, dir));
        EXPECT_EQ(fs::path(*r->script_path).extension(), ".sh");
    }
    EXPECT_TRUE(m.temp_is_empty());
}

TEST(Install, OnlyTheVerifiedDownloadIsInstalled) {
    Machine m;
    m.host.running_platform = "windows";
    const auto other = m.tmp.write("x/other.exe", "other");
    // Nothing downloaded yet: an existing file alone is not enough.
    auto r = m.install({.file_path = other.string(), .platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    // A verified download now exists, but the request names a different file. The state must not
    // vouch for a path other than its own.
    const auto installer = m.ready_download("verified");
    r = m.install({.file_path = other.string(), .platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    // The snapshot is altered and stored back with its path and hash intact, so the status alone
    // is what makes the install refuse.
    DownloadState running = download_state_snapshot(*m.updater);
    running.status = UpdateStatus::downloading;
    store_download_state(*m.updater, running);
    r = m.install({.platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    m.ready_download("verified");
    // Same path, new bytes: the state still holds the hash of "verified", so the mismatch shows up
    // only because the file is hashed again at install time.
    m.tmp.write("dl/setup.exe", "tampered");
    r = m.install({.file_path = installer.string(), .platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "installer changed after verification");
    EXPECT_TRUE(m.spawned.empty());
    EXPECT_TRUE(m.temp_is_empty());
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::ready);
}

TEST(Install, WindowsInstallWritesTheScriptAndStartsItDetached) {
    Machine m;
    m.host.running_platform = "windows";
    const auto installer = m.ready_download();
    const auto before = download_state_snapshot(*m.updater);
    auto r = m.install({.platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->dry_run);
    EXPECT_FALSE(r->script_content);
    ASSERT_TRUE(r->script_path);
    EXPECT_EQ(read_file(*r->script_path), windows_golden(installer.string(), ""));
    // Only the owner may read or write the script, so other accounts cannot alter it before it
    // runs. No execute bit is needed because cmd.exe gets the script as an argument.
    EXPECT_EQ(fs::status(*r->script_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "cmd.exe");
    EXPECT_EQ(m.spawned[0].args, (std::vector<std::string>{"/C", *r->script_path}));

    auto after = download_state_snapshot(*m.updater);
    EXPECT_EQ(after.status, UpdateStatus::installing);
    // The two fields that may change are set back to their old values, so the comparison below
    // proves that the rest of the state survived the install.
    after.status = before.status;
    after.updated_at = before.updated_at;
    EXPECT_EQ(after, before);
}

TEST(Install, MacosInstallStartsTheScriptThroughPerl) {
    Machine m;
    m.host.running_platform = "macos";
    const auto installer = m.ready_download();
    // The failing start lets one test see both the error text and the exact command that was
    // attempted.
    m.spawn_error = "No such file or directory";
    auto r = m.install({.file_path = installer.string(), .platform_override = "macos"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to spawn detached macOS updater: No such file or directory");
    // The state changes before the helper is started and is not rolled back when the start fails.
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::installing);
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "/usr/bin/perl");
    ASSERT_EQ(m.spawned[0].args.size(), 5u);
    EXPECT_EQ(m.spawned[0].args[0], "-MPOSIX=setsid");
    // The inline Perl program is pinned by length alone, so an edit that changes its size must
    // update this number. The shell and the script path follow it as separate arguments.
    EXPECT_EQ(m.spawned[0].args[2].size(), 175u);
    EXPECT_EQ(m.spawned[0].args[3], "/bin/sh");
    EXPECT_EQ(read_file(m.spawned[0].args[4]),
              macos_update_script(installer.string(), "/Applications/Ternivaldo.app", "/Applications"));
}

TEST(Install, ScriptWriteFailureLeavesTheStateAlone) {
    Machine m;
    m.host.running_platform = "windows";
    m.ready_download();
    // This folder is never created and the installer does not create it, so writing the script
    // fails. The state is still ready afterwards, so it must not be marked as installing before
    // the script is on disk.
    m.host.temp_dir = m.tmp / "missing";
    auto r = m.install({.platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write Windows update script: ")) << r.error();
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::ready);
    EXPECT_TRUE(m.spawned.empty());
}

TEST(Install, AnotherSystemsHelpersNeverRunHere) {
    Machine m;  // runs as "linux"
    const auto installer = m.ready_download();
    const auto before = download_state_snapshot(*m.updater);
    // For each foreign platform both the install and the reveal are refused, although the
    // installer is present and verified. The dry run still answers because it only produces text.
    for (std::string platform : {"windows", "macos"}) {
        for (const InstallUpdateRequest& request :
             {InstallUpdateRequest{.platform_override = platform},
              InstallUpdateRequest{.file_path = installer.string(), .reveal = true, .platform_override = platform}}) {
            auto r = m.install(request);
            ASSERT_FALSE(r) << platform;
            EXPECT_EQ(r.error(), "auto-install is not supported on platform: " + platform);
        }
        auto dry = m.install({.dry_run = true, .platform_override = platform});
        ASSERT_TRUE(dry) << dry.error();
        EXPECT_TRUE(dry->script_content);
    }
    EXPECT_TRUE(m.spawned.empty());
    EXPECT_TRUE(m.temp_is_empty());
    EXPECT_EQ(download_state_snapshot(*m.updater), before);
}

TEST(Install, TheScriptNeverGoesIntoAFileThatWasThereFirst) {
    Machine m;
    m.host.running_platform = "windows";
    // The clock is frozen because the script name contains the process id and this value, which
    // lets the test occupy the names in advance.
    m.host.now_millis = [] { return std::uint64_t{1700000000000}; };
    const auto installer = m.ready_download();
    // Someone else's file under the name, and a link under the first retry's name.
    const auto taken = m.tmp.write("temp/ternivaldo-auto-update-4242-1700000000000.cmd", "theirs");
    const auto target = m.tmp.write("elsewhere/victim.txt", "keep");
    // The link points at an existing file, so opening this name for writing in the ordinary way
    // would overwrite victim.txt. The writer has to treat a link as a taken name.
    fs::create_symlink(target, m.tmp / "temp" / "ternivaldo-auto-update-4242-1700000000000-1.cmd");

    auto r = m.install({.platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    // The plain name is occupied, then the one ending in -1, so the third attempt, ending in -2,
    // is the first that can be created.
    EXPECT_EQ(*r->script_path, (m.tmp / "temp" / "ternivaldo-auto-update-4242-1700000000000-2.cmd").string());
    EXPECT_EQ(read_file(*r->script_path), windows_golden(installer.string(), ""));
    EXPECT_EQ(read_file(taken), "theirs");
    EXPECT_EQ(read_file(target), "keep");
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].args, (std::vector<std::string>{"/C", *r->script_path}));
}

// A download started while the install hashes the installer again must keep its state; the
// install then finds no verified file and runs nothing.
TEST(Install, ADownloadStartedDuringTheReHashWins) {
    Machine m;
    m.host.running_platform = "windows";
    const auto installer = m.ready_download("verified");
    // The peer stalls after 10 of 100 bytes, which keeps the new download unfinished for the whole
    // test.
    testing::FakePeer host(testing::Reply{.body = std::string(100, 'x'), .stall_after = 10});
    boost::asio::io_context io;
    // Without this guard, run() could return before the first download is started, because the
    // context would have no work yet.
    auto work = boost::asio::make_work_guard(io);
    std::jthread runner([&] { io.run(); });
    // The hash merely has the right length. The body never completes, so it is never compared with
    // anything.
    const DownloadUpdateRequest next{.url = host.url() + "/next.exe", .expected_sha256 = std::string(64, 'a')};

    // The hook places the new download exactly between the first look at the state and the switch
    // to installing, with no reliance on timing. It still returns the file's true hash, so the
    // refusal below comes from the changed state and not from a mismatch.
    m.host.hash_file = [&](const fs::path& path) {
        auto started = start_update_download(m.updater, net::HttpClient(), next, io.get_executor());
        EXPECT_TRUE(started && started->status == UpdateStatus::downloading);
        return common::sha256_file_hex(path);
    };
    auto r = m.install({.platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");
    EXPECT_TRUE(m.spawned.empty());
    EXPECT_TRUE(m.temp_is_empty()) << "the written script is taken back";

    const auto running = download_state_snapshot(*m.updater);
    EXPECT_EQ(running.status, UpdateStatus::downloading);
    EXPECT_EQ(running.filename, "next.exe");
    // One download at a time still holds: a third start only answers the running one.
    auto third = start_update_download(m.updater, net::HttpClient(), next, io.get_executor());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, UpdateStatus::downloading);
    EXPECT_EQ(third->filename, "next.exe");
    // The request is sent from the other thread, so the test waits for it to arrive before
    // stopping the context. Otherwise the count below could be zero.
    ASSERT_TRUE(host.wait_for_requests(1));
    io.stop();
    // Joining first means that no handler is still running when the requests are counted. One
    // request shows that the third start did not reach the peer.
    runner.join();
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_TRUE(fs::exists(installer));
}

TEST(Install, RequestBodyRules) {
    auto empty = common::read_json_record("{}", kInstallUpdateRequest);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->dry_run || empty->reveal || empty->file_path || empty->platform_override);
    // Null is accepted for the two optional strings, and the unknown key x is ignored.
    auto nulls = common::read_json_record(R"({"file_path":null,"platform_override":null,"x":[1]})", kInstallUpdateRequest);
    EXPECT_TRUE(nulls);
    // The flags are stricter than the strings: null and text are both refused. A repeated key is
    // refused too, so neither of the two values silently wins.
    for (std::string_view bad : {R"({"dry_run":null})", R"({"reveal":"yes"})", R"({"reveal":true,"reveal":false})"})
        EXPECT_FALSE(common::read_json_record(bad, kInstallUpdateRequest)) << bad;
}

}  // namespace
}  // namespace ternivaldo::updater
