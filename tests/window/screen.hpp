// The virtual screen as a picture: its colours, and whether the boot page is what it shows.
#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ternivaldo::testing {

// The whole virtual screen, grabbed into `shot`; false when that failed.
bool grab_screen(const std::filesystem::path& shot);
// Pixel counts per colour ("#RRGGBB") of the whole virtual screen, grabbed into `shot`.
std::map<std::string, long> screen_colours(const std::filesystem::path& shot);
// The six-digit colours the boot page's style sheet names.
std::set<std::string> page_colours();
// The page is on screen: one of its colours fills a large part of the screen and at least
// two of them show.
bool page_is_shown(const std::map<std::string, long>& screen, const std::set<std::string>& page);

// A region of one colour on the screen: its bounding box.
struct Area {
    int width = 0, height = 0, x = 0, y = 0;
};

// The connected regions of `colour` in the picture `shot` that are at least `min_width` wide;
// with `fuzz_percent`, of every colour that close to it (for gradients).
std::vector<Area> colour_areas(const std::filesystem::path& shot, const std::string& colour, int min_width,
                               int fuzz_percent = 0);

}  // namespace ternivaldo::testing
