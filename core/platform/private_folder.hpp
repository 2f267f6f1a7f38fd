// A folder only this user may use, for data placed under the shared temporary folder.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace ternivaldo::platform {

// Creates `dir` (its parent must exist) with mode 0700, or accepts an existing one that is a
// real folder owned by this user, then narrows it to 0700. A symlink or a folder of another
// user is refused, as another user could have planted it to read or swap our files.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace ternivaldo::platform
