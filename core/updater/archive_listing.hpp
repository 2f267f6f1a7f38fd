// The member check of a web bundle, on the two listings tar prints for it: names alone
// (`tar -tzf`) and the long form (`tar -tvzf`), one member a line, in the same order.
#pragma once
#include <cstdint>
#include <string_view>

namespace ternivaldo::updater {

// A small archive can unpack to fill the disk: the members' sizes may add up to this at most.
inline constexpr std::uint64_t kUnpackedLimit = std::uint64_t{1} << 30;

// True when every member is a plain file or a folder whose name stays below the folder it is
// unpacked into (not empty, not absolute, no ".." part), the members' sizes add up to no more
// than kUnpackedLimit, and both listings name the same number of members. The long listing is
// the one with numeric owners (`tar --numeric-owner -tvzf`).
bool archive_listing_is_safe(std::string_view names, std::string_view details);

}  // namespace ternivaldo::updater
