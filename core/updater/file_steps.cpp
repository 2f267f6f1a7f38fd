/*
 * Answers questions about paths and removes trees, dropping filesystem errors instead of throwing
 * them.
 */
#include "core/updater/file_steps.hpp"

#include "core/common/thread_role.hpp"

#include <system_error>

namespace ternivaldo::updater {

namespace fs = std::filesystem;

// Follows symlinks; a directory, a missing path or a failed query gives false.
bool is_file(const fs::path& path) {
    common::check_may_block("file status");
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
    common::check_may_block("file status");
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void remove_all_quietly(const fs::path& path) {
    common::check_may_block("file removal");
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace ternivaldo::updater
