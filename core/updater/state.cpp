#include "core/updater/state.hpp"

#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/common/time.hpp"

namespace ternivaldo::updater {

namespace {

// HOME, else USERPROFILE, when set and valid text; empty counts and nothing is trimmed.
std::optional<std::filesystem::path> user_folder(const EnvLookup& env) {
    for (std::string_view name : {"HOME", "USERPROFILE"}) {
        if (auto value = env_text(env, name)) return *value;
    }
    return std::nullopt;
}

}  // namespace

std::string_view update_status_text(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::idle: return "idle";
        case UpdateStatus::downloading: return "downloading";
        case UpdateStatus::verifying: return "verifying";
        case UpdateStatus::ready: return "ready";
        case UpdateStatus::installing: return "installing";
        case UpdateStatus::error: return "error";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new status has no text here.
    return "error";
}

DownloadState idle_download_state() {
    DownloadState state;
    state.updated_at = common::now_unix_millis();
    return state;
}

nlohmann::ordered_json download_state_json(const DownloadState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = update_status_text(state.status);
    out["version"] = common::json_or_null(state.version);
    out["downloaded_bytes"] = state.downloaded_bytes;
    out["total_bytes"] = state.total_bytes;
    out["percent"] = state.percent;
    out["file_path"] = common::json_or_null(state.file_path);
    out["filename"] = common::json_or_null(state.filename);
    out["sha256"] = common::json_or_null(state.sha256);
    out["error"] = common::json_or_null(state.error);
    out["updated_at"] = state.updated_at;
    return out;
}

// Both states get the current time, so updated_at is meaningful before the first download or
// hot-fix.
UpdaterState::UpdaterState(std::filesystem::path downloads, std::filesystem::path hotfix_base)
    : download_dir(std::move(downloads)),
      hotfix_base_dir(std::move(hotfix_base)),
      download_state(idle_download_state()),
      hotfix_state(WebHotfixState{std::nullopt, std::nullopt, common::now_unix_millis()}) {}

UpdaterStateHandle create_updater_state(std::optional<std::filesystem::path> download_dir,
                                        std::optional<std::filesystem::path> web_hotfix_dir,
                                        const EnvLookup& env) {
    // The environment is consulted only for a folder that was not given.
    auto downloads = download_dir ? std::move(*download_dir) : default_download_dir(env);
    auto hotfix = web_hotfix_dir ? std::move(*web_hotfix_dir) : default_web_hotfix_dir(env);
    return std::make_shared<UpdaterState>(std::move(downloads), std::move(hotfix));
}

std::filesystem::path default_download_dir(const EnvLookup& env) {
    if (auto user = user_folder(env)) return *user / "Downloads";
    return temp_dir(env);
}

std::filesystem::path default_web_hotfix_dir(const EnvLookup& env) {
    if (auto user = user_folder(env)) return *user / ".ternivaldo";
    return temp_dir(env) / "ternivaldo";
}

DownloadState download_state_snapshot(UpdaterState& state) {
    // The lambda returns by value, so the copy is made while the lock is held and cannot mix two
    // writes. No result means a broken lock.
    auto copy = state.download_state.with([](DownloadState& current) { return current; });
    if (!copy) return idle_download_state();
    return std::move(*copy);
}

void store_download_state(UpdaterState& state, DownloadState next) {
    // A broken lock loses the write, as documented: readers fall back to idle anyway.
    (void)store_download_state_if(state, [](const DownloadState&) { return true; }, std::move(next));
}

bool store_download_state_if(UpdaterState& state, const std::function<bool(const DownloadState&)>& still,
                             DownloadState next) {
    next.updated_at = common::now_unix_millis();
    auto stored = state.download_state.with([&](DownloadState& current) {
        // Test and write share one hold of the lock, so no other store can slip in between.
        // install.cpp relies on this to claim a ready download only while it is unchanged.
        if (!still(current)) return false;
        current = std::move(next);
        // The callback gets `current`, as `next` has been moved from. It runs with the lock held,
        // so readers and writers wait until it returns.
        if (state.on_store) state.on_store(current);
        return true;
    });
    // A broken lock gives no value and reads as false, the same answer as a failed test.
    return stored.value_or(false);
}

}  // namespace ternivaldo::updater
