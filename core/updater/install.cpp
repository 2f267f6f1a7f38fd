/*
 * Turns a downloaded installer into a running update: it picks the platform and the app to
 * replace, fills a script template with quoted paths, writes the script to the temporary folder
 * and starts it detached. The download state is read once at the start. That one snapshot supplies
 * the default path, is what the file is checked against, and must still be current when the state
 * moves to "installing", just before the script is started. Dry runs and reveal requests return
 * early and leave the state alone. What depends on the system comes in through InstallHost, so a
 * caller can substitute its own clock, hash or process start.
 */
#include "core/updater/install.hpp"

#include "core/common/hash.hpp"
#include "core/common/thread_role.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/common/time.hpp"
#include "core/updater/file_steps.hpp"
#include "core/platform/process.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace ternivaldo::embedded {
// Takes two values in this order: the installer, then the executable to replace.
extern const std::string_view kWindowsUpdateScript;
// Takes three values in this order: the disk image, the app to replace, then the folder that holds
// it.
extern const std::string_view kMacosUpdateScript;
}  // namespace ternivaldo::embedded

namespace ternivaldo::updater {
namespace {

using common::field;

// One text for several refusals: no such file, a file that is not the verified download, and a
// download state that changed during the install.
constexpr std::string_view kNotFound = "downloaded installer file not found";

// Each "{}" of the template in turn takes the next value; values are never scanned again.
std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    // `text` shrinks past each placeholder while values go only to `out`, so a path that itself
    // contains "{}" stays literal: "{}-{}" with "{}" and "b" gives "{}-b". Surplus placeholders
    // are left as they are and surplus values are dropped.
    for (std::size_t at = text.find("{}"); at != std::string_view::npos && value != values.end();
         at = text.find("{}")) {
        out.append(text.substr(0, at));
        out.append(*value++);
        text.remove_prefix(at + 2);
    }
    out.append(text);
    return out;
}

// cmd expands %VAR% even inside quotes; a quote or a line break would end the set command.
std::expected<std::string, std::string> cmd_quoted_path(std::string_view path) {
    std::string out;
    for (char ch : path) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast lets non-ASCII paths through.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || byte < 0x20 || byte == 0x7f) {
            return std::unexpected("installer path cannot be used in the update script");
        }
        // A batch file reads "%%" as one percent sign, so "50%.exe" is written as "50%%.exe". No
        // surrounding quotes are added here.
        if (ch == '%') out += '%';
        out += ch;
    }
    return out;
}

// Looks beside the running executable and then in the two folders above it: for a/b/c/x.exe that
// is a/b/c, a/b and a. The nearest folder wins, and within one folder the first name does. Absent
// when the executable is unknown or nothing matches.
std::optional<std::filesystem::path> windows_target(const InstallHost& host) {
    if (!host.current_exe) return std::nullopt;
    std::filesystem::path folder = host.current_exe->parent_path();
    for (int level = 0; level < 3; ++level) {
        for (std::string_view name : {std::string_view("Ternivaldo.exe"), kDesktopExeName}) {
            if (auto candidate = folder / name; is_file(candidate)) return candidate;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

// Climbs from the running executable to the nearest enclosing .app, so /A/T.app/Contents/MacOS/t
// gives /A/T.app. Without one it falls back to the usual install place, which is not checked for
// existence.
std::filesystem::path macos_target(const InstallHost& host) {
    if (host.current_exe) {
        for (auto p = *host.current_exe; !p.empty(); p = p.parent_path()) {
            if (p.extension() == ".app") return p;
            // The root is its own parent and never becomes empty, so without this an absolute path
            // outside a bundle would loop for ever.
            if (p == p.parent_path()) break;
        }
    }
    return "/Applications/Ternivaldo.app";
}

// Private to the user, never through a planted link and never into a file someone else made
// first: the script runs with the user's rights from the shared temporary folder.
std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path) {
    common::check_may_block("install script creation");
    // Mode 0600 has no execute bit and needs none: the script is handed to its interpreter as an
    // argument.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
}

// Puts the number before the extension, so "u.cmd" becomes "u-1.cmd" and keeps the ending that
// cmd.exe goes by.
std::filesystem::path retry_name(const std::filesystem::path& path, int attempt) {
    auto name = path.stem().string() + "-" + std::to_string(attempt) + path.extension().string();
    return path.parent_path() / name;
}

// Writes the script under `path`, or under a new name when that one is taken; gives the
// path written.
std::expected<std::filesystem::path, std::string> write_script(const std::filesystem::path& path, std::string_view text) {
    constexpr int kAttempts = 16;
    std::filesystem::path chosen = path;
    std::expected<int, std::error_code> fd = create_exclusive(chosen);
    // Only a taken name is worth another try; any other error ends the loop at once. With 16
    // attempts that is the plain name and then the suffixes 1 to 15, each built from `path` so
    // that suffixes do not pile up.
    for (int attempt = 1; !fd && fd.error() == std::errc::file_exists && attempt < kAttempts; ++attempt) {
        chosen = retry_name(path, attempt);
        fd = create_exclusive(chosen);
    }
    if (!fd) return std::unexpected(fd.error().message());
    std::size_t written = 0;
    // write may take only part of the bytes or be interrupted by a signal, so the loop carries on
    // from what has been accepted.
    while (written < text.size()) {
        const ssize_t n = ::write(*fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before the clean-up, because close and unlink may overwrite errno.
            const int saved = errno;
            ::close(*fd);
            ::unlink(chosen.c_str());
            return std::unexpected(std::error_code(saved, std::system_category()).message());
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so a script whose close failed is
    // removed rather than run.
    if (::close(*fd) != 0) {
        const int saved = errno;
        ::unlink(chosen.c_str());
        return std::unexpected(std::error_code(saved, std::system_category()).message());
    }
    return chosen;
}

// Compares the files themselves, not the spelling of their paths, so a relative path or a symbolic
// link to the download still matches. An error, such as a missing file, counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Only the file the download verified may be run, and only while its bytes are unchanged.
std::expected<void, std::string> check_verified(const DownloadState& state, const std::filesystem::path& installer,
                                                const InstallHost& host) {
    if (state.status != UpdateStatus::ready || !state.file_path || !state.sha256) return std::unexpected(std::string(kNotFound));
    if (!same_file(*state.file_path, installer)) return std::unexpected(std::string(kNotFound));
    // A file that cannot be hashed is refused like a changed one. The comparison is exact, so a
    // host's own hash_file must use the same letter case as the stored digest.
    auto digest = host.hash_file ? host.hash_file(installer) : common::sha256_file_hex(installer);
    if (!digest || *digest != *state.sha256) return std::unexpected("installer changed after verification");
    return {};
}

// Process id and time keep names apart: pid 41 at 1700 gives "ternivaldo-auto-update-41-1700.cmd".
// A clash is still possible, and write_script then picks another name.
std::string script_name(const InstallHost& host, std::string_view extension) {
    const std::uint64_t now = host.now_millis ? host.now_millis() : common::now_unix_millis();
    return "ternivaldo-auto-update-" + std::to_string(host.pid) + "-" + std::to_string(now) +
           std::string(extension);
}

// The state read before the re-hash becomes "installing" only while it is still the current
// one: a download started meanwhile keeps its state, and this install is refused.
bool mark_installing(UpdaterState& updater, const DownloadState& read) {
    auto unchanged = [&read](const DownloadState& current) {
        return current.status == UpdateStatus::ready && current.file_path == read.file_path &&
               current.sha256 == read.sha256;
    };
    // Copied from the snapshot so that the path, digest and other fields survive; only the status
    // differs.
    DownloadState installing = read;
    installing.status = UpdateStatus::installing;
    return store_download_state_if(updater, unchanged, std::move(installing));
}

}  // namespace

// An absent dry_run means false, so a request that leaves it out asks for a real install.
const common::RecordSpec<InstallUpdateRequest> kInstallUpdateRequest{
    "InstallUpdateRequest",
    {
        field("file_path", &InstallUpdateRequest::file_path),
        field("dry_run", &InstallUpdateRequest::dry_run).default_to(false),
        field("reveal", &InstallUpdateRequest::reveal).default_to(false),
        field("platform_override", &InstallUpdateRequest::platform_override),
    }};

// Keys come out in the order they are assigned here. The optional ones are left out when absent,
// not written as null.
nlohmann::ordered_json install_result_json(const InstallUpdateResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = r.ok;
    out["auto_install"] = r.auto_install;
    out["dry_run"] = r.dry_run;
    out["platform"] = r.platform;
    out["file_path"] = r.file_path;
    if (r.target_app) out["target_app"] = *r.target_app;
    if (r.script_path) out["script_path"] = *r.script_path;
    if (r.script_content) out["script_content"] = *r.script_content;
    if (r.error) out["error"] = *r.error;
    return out;
}

InstallHost InstallHost::system() {
    InstallHost host;
    // No script exists for this platform, so with this host a request gets past the platform
    // checks only as a dry run with an override.
    host.running_platform = "linux";
    std::error_code ec;
    // On failure current_exe stays unset: the Windows target is then absent and the macOS one
    // falls back to its fixed path.
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) host.current_exe = exe;
    host.temp_dir = ternivaldo::temp_dir();
    host.pid = ::getpid();
    host.hash_file = [](const std::filesystem::path& path) { return common::sha256_file_hex(path); };
    host.spawn_detached = [](const std::string& program,
                             const std::vector<std::string>& args) -> std::expected<void, std::string> {
        // The child handle is destroyed when this lambda returns; without kill_on_drop = false the
        // updater would be ended along with it.
        auto child = platform::ChildProcess::spawn({.program = program, .args = args, .kill_on_drop = false});
        if (!child) return std::unexpected(child.error().message());
        return {};
    };
    return host;
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += "'\\''";
        else out += ch;
    }
    out += '\'';
    return out;
}

std::expected<std::string, std::string> windows_update_script(std::string_view installer, std::string_view target_exe) {
    auto quoted_installer = cmd_quoted_path(installer);
    if (!quoted_installer) return quoted_installer;
    auto quoted_target = cmd_quoted_path(target_exe);
    if (!quoted_target) return quoted_target;
    return fill_template(embedded::kWindowsUpdateScript, {*quoted_installer, *quoted_target});
}

// The values arrive with their own quotes, so the template's placeholders must stand outside any
// quotes.
std::string macos_update_script(std::string_view dmg, std::string_view target_app, std::string_view target_dir) {
    return fill_template(embedded::kMacosUpdateScript,
                         {shell_single_quote(dmg), shell_single_quote(target_app), shell_single_quote(target_dir)});
}

std::expected<InstallUpdateResult, std::string> install_downloaded_update(UpdaterState& updater,
                                                                          const InstallUpdateRequest& request,
                                                                          const InstallHost& host) {
    const DownloadState read = download_state_snapshot(updater);
    std::string installer(request.file_path ? common::trim(*request.file_path) : std::string_view());
    // A missing or blank path in the request means the downloaded file.
    if (installer.empty() && read.file_path) installer = *read.file_path;
    if (installer.empty() || !is_file(installer)) return std::unexpected(std::string(kNotFound));

    std::string platform(request.platform_override ? common::trim(*request.platform_override) : std::string_view());
    if (platform.empty()) platform = host.running_platform;
    if (platform != "windows" && platform != "macos") {
        return std::unexpected("auto-install is not supported on platform: " + platform);
    }

    // The other system's helpers (its shell, perl, its opener) are never run here.
    if (!request.dry_run && platform != host.running_platform) {
        return std::unexpected("auto-install is not supported on platform: " + platform);
    }

    InstallUpdateResult result;
    result.platform = platform;
    result.file_path = installer;
    result.dry_run = request.dry_run;
    if (request.reveal && !request.dry_run) {
        if (platform == "windows") (void)host.spawn_detached("explorer", {"/select," + installer});
        return result;
    }
    result.auto_install = true;

    std::string script;
    std::filesystem::path script_path;
    if (platform == "windows") {
        const auto target = windows_target(host);
        if (target) result.target_app = target->string();
        auto text = windows_update_script(installer, result.target_app.value_or(""));
        if (!text) return std::unexpected(text.error());
        script = std::move(*text);
        script_path = host.temp_dir / script_name(host, ".cmd");
    } else {
        const auto target = macos_target(host);
        const auto parent = target.parent_path();
        result.target_app = target.string();
        script = macos_update_script(installer, target.string(), parent.empty() ? "/Applications" : parent.string());
        script_path = host.temp_dir / script_name(host, ".sh");
    }
    result.script_path = script_path.string();
    // A dry run hands back the script text with nothing hashed, written or started, though the
    // installer must still exist. Its script_path is the name that would be tried first.
    if (request.dry_run) {
        result.script_content = std::move(script);
        return result;
    }

    // Checked before the script is written, so a refused installer leaves no file behind.
    if (auto verified = check_verified(read, installer, host); !verified) return std::unexpected(verified.error());
    auto written = write_script(script_path, script);
    if (!written) {
        return std::unexpected((platform == "windows" ? "failed to write Windows update script: "
                                                      : "failed to write macOS update script: ") +
                               written.error());
    }
    // The name may have gained a suffix, and the steps below must start the file really written.
    result.script_path = written->string();
    // Comes before the start, so that a download state changed since the snapshot stops the
    // install while the script can still be removed unused.
    if (!mark_installing(updater, read)) {
        std::error_code ignored;
        std::filesystem::remove(*written, ignored);
        return std::unexpected(std::string(kNotFound));
    }
    if (platform == "windows") {
        // On Windows this helper creates the process detached, in its own group, without a window.
        if (auto spawned = host.spawn_detached("cmd.exe", {"/C", *result.script_path}); !spawned) {
            return std::unexpected("failed to spawn detached Windows updater: " + spawned.error());
        }
    } else if (auto spawned = host.spawn_detached(
                   "/usr/bin/perl", {"-MPOSIX=setsid", "-e", std::string(kDetachPerl), "/bin/sh", *result.script_path});
               !spawned) {
        return std::unexpected("failed to spawn detached macOS updater: " + spawned.error());
    }
    return result;
}

}  // namespace ternivaldo::updater
