// The updater's shared state: the download and hot-fix folders, the state of the installer
// download and the outcome of the last web hot-fix. One object per process, shared by the
// gateway and the desktop shell.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env.hpp"
#include "core/common/poisonable_lock.hpp"

namespace ternivaldo::updater {

enum class UpdateStatus { idle, downloading, verifying, ready, installing, error };

std::string_view update_status_text(UpdateStatus status);

struct DownloadState {
    UpdateStatus status = UpdateStatus::idle;
    std::optional<std::string> version;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t percent = 0;
    std::optional<std::string> file_path;
    std::optional<std::string> filename;
    std::optional<std::string> sha256;
    std::optional<std::string> error;
    std::uint64_t updated_at = 0;  // UNIX milliseconds of the last write

    bool operator==(const DownloadState&) const = default;
};

// Idle, every text absent, counters 0, stamped now.
DownloadState idle_download_state();

// The ten keys in declared order, absent texts as null.
nlohmann::ordered_json download_state_json(const DownloadState& state);

struct WebHotfixState {
    std::optional<std::string> last_reason;
    std::optional<std::string> last_error;
    std::uint64_t updated_at = 0;
};

struct UpdaterState {
    UpdaterState(std::filesystem::path downloads, std::filesystem::path hotfix_base);

    const std::filesystem::path download_dir;
    const std::filesystem::path hotfix_base_dir;
    PoisonableLock<DownloadState> download_state;
    PoisonableLock<WebHotfixState> hotfix_state;
};

using UpdaterStateHandle = std::shared_ptr<UpdaterState>;

// Absent folders take the defaults below.
UpdaterStateHandle create_updater_state(std::optional<std::filesystem::path> download_dir,
                                        std::optional<std::filesystem::path> web_hotfix_dir,
                                        const EnvLookup& env = process_env);

// The user's folder's "Downloads", else the temporary folder itself.
std::filesystem::path default_download_dir(const EnvLookup& env = process_env);
// The user's folder's ".ternivaldo", else the temporary folder's "ternivaldo".
std::filesystem::path default_web_hotfix_dir(const EnvLookup& env = process_env);

// A copy of the current state; a broken lock reads as a fresh idle state.
DownloadState download_state_snapshot(UpdaterState& state);
// Stamps `next` with the current time and makes it current; a broken lock drops it.
void store_download_state(UpdaterState& state, DownloadState next);

}  // namespace ternivaldo::updater
