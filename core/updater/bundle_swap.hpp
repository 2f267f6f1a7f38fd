// Putting an unpacked web bundle in place of <base>/web-dist so that a kill at any instant
// leaves a whole web-dist, old or new, for the next start to serve.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace ternivaldo::updater {

struct BundleFolders {
    std::filesystem::path dist;     // what is served
    std::filesystem::path staging;  // the new bundle, complete
    std::filesystem::path backup;   // the old bundle while two plain renames run
};

// The points between the swap's steps, for tests that stop it there and for the hot-fix to tell
// the gateway that the new bundle is in place.
enum class SwapStep {
    exchanged,        // one step: dist is new, the old one lies under the staging name
    old_moved_aside,  // two renames: dist is missing, the old one is the backup
    new_moved_in,     // two renames: dist is new, the backup not yet removed
};

struct SwapSeams {
    // The one-step exchange; tests swap in one that answers not_supported.
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> exchange;
    std::function<void(SwapStep)> after;
};

// Moves staging to dist, then drops the old bundle. The reason: "updated", "backup_failed" (the
// old dist could not be moved aside) or "swap_failed" (the new one could not move in, the old
// one is back); staging is gone in every case.
std::string swap_in_bundle(const BundleFolders& folders, const SwapSeams& seams = {});

// A start after a kill between the two plain renames finds no dist but a whole backup: the
// backup becomes dist again. Anything else is left alone.
void restore_interrupted_swap(const BundleFolders& folders);

// The folders under a hot-fix base folder.
BundleFolders bundle_folders(const std::filesystem::path& base);

}  // namespace ternivaldo::updater
