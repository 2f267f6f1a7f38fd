#include "core/updater/install.hpp"

#include "core/common/hash.hpp"
#include "core/common/json_writer.hpp"
#include "core/platform/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>


namespace ternivaldo::updater {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

struct Spawned {
    std::string program;
    std::vector<std::string> args;
};

// A machine where the temporary folder and the running program live in a test folder and
// started helpers are only recorded.
struct Machine {
    TempDir tmp;
    UpdaterStateHandle updater = create_updater_state(tmp / "dl", tmp / "hf");
    std::vector<Spawned> spawned;
    std::optional<std::string> spawn_error;
    InstallHost host;

    Machine() {
        fs::create_directories(tmp / "temp");
        host.running_platform = "linux";
        host.current_exe = tmp / "app" / "bin" / "ternivaldo-desktop";
        host.temp_dir = tmp / "temp";
        host.pid = 4242;
        host.spawn_detached = [this](const std::string& program,
                                     const std::vector<std::string>& args) -> std::expected<void, std::string> {
            spawned.push_back({program, args});
            if (spawn_error) return std::unexpected(*spawn_error);
            return {};
        };
    }

    // A finished, verified download of `content`.
    fs::path ready_download(std::string_view content = "installer bytes") {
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
    bool temp_is_empty() const { return fs::is_empty(tmp / "temp"); }
};

std::string windows_golden(std::string_view installer, std::string_view target) {
    std::string out;
    for (std::string_view line : {
             std::string_view("@echo off"), std::string_view("setlocal")}) {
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
    for (std::string_view bad : {"C:\\a\"b.exe"sv, "C:\\a\r\nb.exe"sv, "C:\\a\nb.exe"sv, "C:\\a\0b"sv}) {
        auto script = windows_update_script(bad, "");
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error(), "installer path cannot be used in the update script");
        EXPECT_FALSE(windows_update_script("C:\\ok.exe", bad));
    }
}

TEST(InstallScripts, ShellSingleQuoteMakesOneWord) {
    EXPECT_EQ(shell_single_quote("/tmp/a b"), "'/tmp/a b'");
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_single_quote(""), "''");
}

std::string run_sh(const std::string& text) {
    auto run = platform::run_capture({.program = "sh", .args = {"-c", text}, .capture_stdout = true},
                                     std::chrono::seconds(10));
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0) << text;
    return run->out;
}

TEST(InstallScripts, MacosScriptParsesAndKeepsAwkwardPathsWhole) {
    const std::string dmg = "/Users/ana/Down loads/it's \"new\" $(touch x) `id` 100%.dmg";
    const std::string app = "/Applications/Térni valdo's.app";
    const std::string dir = "/Applications";
    const std::string script = macos_update_script(dmg, app, dir);

    EXPECT_TRUE(script.starts_with("#!/bin/sh\ntrap '' HUP TERM INT\nset -u\nDMG=" + shell_single_quote(dmg) +
                                   "\nTARGET_APP=" + shell_single_quote(app) + "\nTARGET_DIR='/Applications'\n"));
    EXPECT_TRUE(script.ends_with("log \"=== Self-update complete! ===\"\nrm -f \"$0\"\n"));
    EXPECT_EQ(std::ranges::count(script, '\n'), 97);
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
    fs::create_directories(m.tmp / "folder");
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
    const auto installer = m.tmp.write("any/setup.exe", "x");
    auto r = m.install({.file_path = " " + installer.string() + " ", .reveal = true, .platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(common::to_json_text(install_result_json(*r)),
              R"({"ok":true,"auto_install":false,"dry_run":false,"platform":"windows","file_path":")" +
                  installer.string() + R"("})");
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "explorer");
    EXPECT_EQ(m.spawned[0].args, std::vector<std::string>{"/select," + installer.string()});

    auto mac = m.install({.file_path = installer.string(), .reveal = true, .platform_override = "macos"});
    ASSERT_TRUE(mac);
    EXPECT_FALSE(mac->auto_install || mac->script_path || mac->target_app);
    EXPECT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::idle);
}

TEST(Install, WindowsDryRunAnswersTheScriptAndWritesNothing) {
    Machine m;
    const auto installer = m.ready_download();
    const auto before = download_state_snapshot(*m.updater);
    auto r = m.install({.dry_run = true, .reveal = true, .platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->auto_install);
    EXPECT_TRUE(r->dry_run);
    EXPECT_EQ(r->file_path, installer.string());
    EXPECT_FALSE(r->target_app);
    EXPECT_EQ(r->script_content, windows_golden(installer.string(), ""));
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
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "auto_install", "dry_run", "platform", "file_path", "script_path",
                                              "script_content"}));
}

TEST(Install, FindsTheInstalledExecutableNearTheRunningOne) {
    Machine m;
    const auto installer = m.tmp.write("x/setup.exe", "x");
    auto dry = [&] { return m.install({.file_path = installer.string(), .dry_run = true, .platform_override = "windows"}); };
    const auto own = m.tmp.write("app/ternivaldo-desktop.exe", "");
    EXPECT_EQ(dry()->target_app, own.string());
    // Nearer folders win, and in one folder the installed name wins over the desktop's own.
    const auto installed = m.tmp.write("app/bin/Ternivaldo.exe", "");
    m.tmp.write("app/bin/ternivaldo-desktop.exe", "");
    EXPECT_EQ(dry()->target_app, installed.string());
    EXPECT_NE(dry()->script_content->find("set \"TARGET_EXE=" + installed.string() + "\"\r\n"), std::string::npos);
    m.host.current_exe.reset();
    EXPECT_FALSE(dry()->target_app);
}

TEST(Install, MacosDryRunTargetsTheRunningBundle) {
    Machine m;
    const auto installer = m.tmp.write("x/Ternivaldo.dmg", "x");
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
    const auto other = m.tmp.write("x/other.exe", "other");
    // Nothing downloaded yet: an existing file alone is not enough.
    auto r = m.install({.file_path = other.string(), .platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    const auto installer = m.ready_download("verified");
    r = m.install({.file_path = other.string(), .platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    DownloadState running = download_state_snapshot(*m.updater);
    running.status = UpdateStatus::downloading;
    store_download_state(*m.updater, running);
    r = m.install({.platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloaded installer file not found");

    m.ready_download("verified");
    m.tmp.write("dl/setup.exe", "tampered");
    r = m.install({.file_path = installer.string(), .platform_override = "macos"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "installer changed after verification");
    EXPECT_TRUE(m.spawned.empty());
    EXPECT_TRUE(m.temp_is_empty());
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::ready);
}

TEST(Install, WindowsInstallWritesTheScriptAndStartsItDetached) {
    Machine m;
    const auto installer = m.ready_download();
    const auto before = download_state_snapshot(*m.updater);
    auto r = m.install({.platform_override = "windows"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->dry_run);
    EXPECT_FALSE(r->script_content);
    ASSERT_TRUE(r->script_path);
    EXPECT_EQ(read_file(*r->script_path), windows_golden(installer.string(), ""));
    EXPECT_EQ(fs::status(*r->script_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "cmd.exe");
    EXPECT_EQ(m.spawned[0].args, (std::vector<std::string>{"/C", *r->script_path}));

    auto after = download_state_snapshot(*m.updater);
    EXPECT_EQ(after.status, UpdateStatus::installing);
    after.status = before.status;
    after.updated_at = before.updated_at;
    EXPECT_EQ(after, before);
}

TEST(Install, MacosInstallStartsTheScriptThroughPerl) {
    Machine m;
    const auto installer = m.ready_download();
    m.spawn_error = "No such file or directory";
    auto r = m.install({.file_path = installer.string(), .platform_override = "macos"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to spawn detached macOS updater: No such file or directory");
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::installing);
    ASSERT_EQ(m.spawned.size(), 1u);
    EXPECT_EQ(m.spawned[0].program, "/usr/bin/perl");
    ASSERT_EQ(m.spawned[0].args.size(), 5u);
    EXPECT_EQ(m.spawned[0].args[0], "-MPOSIX=setsid");
    EXPECT_EQ(m.spawned[0].args[2].size(), 175u);
    EXPECT_EQ(m.spawned[0].args[3], "/bin/sh");
    EXPECT_EQ(read_file(m.spawned[0].args[4]),
              macos_update_script(installer.string(), "/Applications/Ternivaldo.app", "/Applications"));
}

TEST(Install, ScriptWriteFailureLeavesTheStateAlone) {
    Machine m;
    m.ready_download();
    m.host.temp_dir = m.tmp / "missing";
    auto r = m.install({.platform_override = "windows"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write Windows update script: ")) << r.error();
    EXPECT_EQ(download_state_snapshot(*m.updater).status, UpdateStatus::ready);
    EXPECT_TRUE(m.spawned.empty());
}

TEST(Install, RequestBodyRules) {
    auto empty = common::read_json_record("{}", kInstallUpdateRequest);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->dry_run || empty->reveal || empty->file_path || empty->platform_override);
    auto nulls = common::read_json_record(R"({"file_path":null,"platform_override":null,"x":[1]})", kInstallUpdateRequest);
    EXPECT_TRUE(nulls);
    for (std::string_view bad : {R"({"dry_run":null})", R"({"reveal":"yes"})", R"({"reveal":true,"reveal":false})"})
        EXPECT_FALSE(common::read_json_record(bad, kInstallUpdateRequest)) << bad;
}

}  // namespace
}  // namespace ternivaldo::updater
