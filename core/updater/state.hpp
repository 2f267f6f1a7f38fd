// The updater's shared state: the download and hot-fix folders, the state of the installer
// download and the outcome of the last web hot-fix. One object per process, shared by the
// gateway and the desktop shell.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env.hpp"
#include "core/common/poisonable_lock.hpp"

namespace ternivaldo::common {
class BlockingPool;
}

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

    // Set once, before the first download or apply (the gateway gives its own pool at start).
    // File writes, hashing and archive listings run there; without a pool they run in place.
    std::shared_ptr<common::BlockingPool> blocking;
    // A download that receives less than one byte a second for this long is ended.
    std::chrono::seconds stall_window{60};
    // Called with every state stored, after it is stored (under the state's lock, so in order).
    std::function<void(const DownloadState&)> on_store;

    // The download task that runs, so that a shutdown can end it (see stop_update_download).
    struct RunningTask {
        std::shared_ptr<void> id;           // the task's own token
        std::function<void()> cancel;       // asks the task to end, from any thread
    };
    std::mutex task_mutex;
    std::condition_variable task_ended;
    std::optional<RunningTask> task;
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
// The same, only while `still` holds for the current state, tested under the same lock.
// False when it did not hold (or the lock is broken) and nothing was stored.
bool store_download_state_if(UpdaterState& state, const std::function<bool(const DownloadState&)>& still,
                             DownloadState next);

}  // namespace ternivaldo::updater
