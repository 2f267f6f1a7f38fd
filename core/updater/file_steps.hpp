// The updater's small file steps, each checked as a call that may block: they run on the pool's
// threads (or where no loop is), never on a connection loop.
#pragma once
#include <filesystem>

namespace ternivaldo::updater {

bool is_file(const std::filesystem::path& path);
// True for anything at `path`, a dangling symlink included.
bool path_exists(const std::filesystem::path& path);
// Removes what is at `path`, if anything; a failure leaves it as it is.
void remove_all_quietly(const std::filesystem::path& path);

}  // namespace ternivaldo::updater
