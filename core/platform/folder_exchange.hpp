// Swapping two folders' names in one step, so that no instant sees either name missing.
#pragma once
#include <filesystem>
#include <system_error>

namespace ternivaldo::platform {

// Gives `a` the folder that was `b` and `b` the one that was `a`, both at once. Where the file
// system (or the system) has no such step the answer is std::errc::not_supported and nothing
// moved: the caller then renames one after the other and covers the gap itself.
//
// Windows form: there is no one-step exchange of two folders (MoveFileEx replaces files only,
// never a folder), so that layer always answers not_supported.
std::error_code exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ternivaldo::platform
