// The member check of a web bundle, on the two listings tar prints for it: names alone
// (`tar -tzf`) and the long form (`tar -tvzf`), one member a line, in the same order.
#pragma once
#include <string_view>

namespace ternivaldo::updater {

// True when every member is a plain file or a folder whose name stays below the folder it is
// unpacked into (not empty, not absolute, no ".." part), and both listings name the same
// number of members.
bool archive_listing_is_safe(std::string_view names, std::string_view details);

}  // namespace ternivaldo::updater
