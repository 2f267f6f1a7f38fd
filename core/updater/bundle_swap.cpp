#include "core/updater/bundle_swap.hpp"

#include "core/common/thread_role.hpp"
#include "core/platform/folder_exchange.hpp"
#include "core/updater/file_steps.hpp"

namespace ternivaldo::updater {
namespace {

namespace fs = std::filesystem;

void mark(const SwapSeams& seams, SwapStep step) {
    if (seams.after) seams.after(step);
}

// Where the file system cannot exchange: the old folder goes aside first, which leaves a gap
// without dist that restore_interrupted_swap closes at the next start.
std::string swap_by_renames(const BundleFolders& f, const SwapSeams& seams) {
    std::error_code ec;
    fs::rename(f.dist, f.backup, ec);
    if (ec) {
        remove_all_quietly(f.staging);
        return "backup_failed";
    }
    mark(seams, SwapStep::old_moved_aside);
    fs::rename(f.staging, f.dist, ec);
    if (ec) {
        fs::rename(f.backup, f.dist, ec);
        remove_all_quietly(f.staging);
        return "swap_failed";
    }
    mark(seams, SwapStep::new_moved_in);
    remove_all_quietly(f.backup);
    return "updated";
}

}  // namespace

BundleFolders bundle_folders(const fs::path& base) {
    return {.dist = base / "web-dist", .staging = base / "web-dist-staging", .backup = base / "web-dist-backup"};
}

std::string swap_in_bundle(const BundleFolders& f, const SwapSeams& seams) {
    common::check_may_block("bundle swap");
    // A backup left by a kill is the user's bundle while dist is missing: it goes back first,
    // and only a backup beside a whole dist is a leftover to clear.
    restore_interrupted_swap(f);
    remove_all_quietly(f.backup);
    std::error_code ec;
    if (!path_exists(f.dist)) {
        fs::rename(f.staging, f.dist, ec);
        if (ec) {
            remove_all_quietly(f.staging);
            return "swap_failed";
        }
        return "updated";
    }
    ec = seams.exchange ? seams.exchange(f.staging, f.dist) : platform::exchange_folders(f.staging, f.dist);
    if (ec == std::errc::not_supported) return swap_by_renames(f, seams);
    if (ec) {
        remove_all_quietly(f.staging);
        return "swap_failed";
    }
    mark(seams, SwapStep::exchanged);
    remove_all_quietly(f.staging);  // now the old bundle
    return "updated";
}

void restore_interrupted_swap(const BundleFolders& f) {
    common::check_may_block("bundle restore");
    std::error_code ec;
    if (path_exists(f.dist) || !fs::is_regular_file(f.backup / "index.html", ec)) return;
    fs::rename(f.backup, f.dist, ec);
}

}  // namespace ternivaldo::updater
