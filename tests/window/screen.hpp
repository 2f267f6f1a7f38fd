// The virtual screen as a picture: its colours, and whether the boot page is what it shows.
#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace ternivaldo::testing {

// Pixel counts per colour ("#RRGGBB") of the whole virtual screen, grabbed into `shot`.
std::map<std::string, long> screen_colours(const std::filesystem::path& shot);
// The six-digit colours the boot page's style sheet names.
std::set<std::string> page_colours();
// The page is on screen: one of its colours fills a large part of the screen and at least
// two of them show.
bool page_is_shown(const std::map<std::string, long>& screen, const std::set<std::string>& page);

}  // namespace ternivaldo::testing
