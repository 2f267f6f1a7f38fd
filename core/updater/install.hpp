// Installing a downloaded installer: reveal it, or write a self-update script for Windows or
// macOS into the temporary folder and start it detached. A dry run only answers the script.
#pragma once
#include "core/common/json_reader.hpp"
#include "core/updater/state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ternivaldo::updater {

struct InstallUpdateRequest {
    std::optional<std::string> file_path{};
    bool dry_run = false;
    bool reveal = false;
    std::optional<std::string> platform_override{};
};

extern const common::RecordSpec<InstallUpdateRequest> kInstallUpdateRequest;

struct InstallUpdateResult {
    bool ok = true;
    bool auto_install = false;
    bool dry_run = false;
    std::string platform;
    std::string file_path;
    std::optional<std::string> target_app;
    std::optional<std::string> script_path;
    std::optional<std::string> script_content;
    std::optional<std::string> error;
};

// Keys in declared order; the last four only when present.
nlohmann::ordered_json install_result_json(const InstallUpdateResult& result);

// What the installation needs of the machine, so tests can stand in for it.
struct InstallHost {
    std::string running_platform;                      // "linux" for this build
    std::optional<std::filesystem::path> current_exe;  // none when it cannot be found
    std::filesystem::path temp_dir;
    pid_t pid = 0;
    // Starts a detached helper without waiting for it; the error is the system's description.
    std::function<std::expected<void, std::string>(const std::string& program, const std::vector<std::string>& args)>
        spawn_detached;
    // The digest of a file as 64 lower-case hex digits; the error is the system's description.
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> hash_file;
    // UNIX milliseconds for the script's name; none: the clock.
    std::function<std::uint64_t()> now_millis;

    static InstallHost system();
};

inline constexpr std::string_view kDesktopExeName = "ternivaldo-desktop.exe";

// A real installation takes only the verified download (status "ready"), hashed again first,
// and only on the platform it runs on; a dry run accepts any existing file, as it runs nothing.
// It blocks (hashing, file writes): callers on a connection loop run it on the blocking pool.
std::expected<InstallUpdateResult, std::string> install_downloaded_update(UpdaterState& updater,
                                                                          const InstallUpdateRequest& request,
                                                                          const InstallHost& host = InstallHost::system());

// The Windows script; fails for a path that cmd cannot take safely inside quotes.
std::expected<std::string, std::string> windows_update_script(std::string_view installer, std::string_view target_exe);
std::string macos_update_script(std::string_view dmg, std::string_view target_app, std::string_view target_dir);
// 'text' for a POSIX shell, each ' inside written as '\''.
std::string shell_single_quote(std::string_view text);

// The perl program that detaches the macOS script from this process and its terminal.
inline constexpr std::string_view kDetachPerl =
    "my $p = fork(); exit 0 if $p; setsid(); my $p2 = fork(); exit 0 if $p2; open STDIN, '<', '/dev/null'; "
    "open STDOUT, '>', '/dev/null'; open STDERR, '>', '/dev/null'; exec @ARGV;";

}  // namespace ternivaldo::updater
