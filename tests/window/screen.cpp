/*
 * Judges what a virtual display shows by running ImageMagick's command-line tools and parsing
 * their text output. A root-window grab is turned into a histogram with a pixel count per colour,
 * which is then compared with the colours named in the page's own markup. Both sides use
 * upper-case "#RRGGBB" strings, so they can be matched by plain lookup. Region search works on a
 * picture already on disk and takes no grab of its own. Failed grabs and tool runs without a
 * result come back as empty containers.
 */
#include "screen.hpp"

#include "core/platform/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

namespace ternivaldo::testing {

namespace fs = std::filesystem;
namespace tp = ternivaldo::platform;
using namespace std::chrono_literals;

bool grab_screen(const fs::path& shot) {
    auto grab = tp::run_capture({.program = "import", .args = {"-window", "root", shot.string()}}, 20s);
    return grab && grab->exit_code == 0;
}

std::map<std::string, long> screen_colours(const fs::path& shot) {
    std::map<std::string, long> colours;
    if (!grab_screen(shot)) return colours;
    auto hist = tp::run_capture({.program = "convert", .args = {shot.string(), "-format", "%c", "histogram:info:-"}}, 20s);
    if (!hist) return colours;
    static const std::regex row(R"(^\s*(\d+):.*(#[0-9A-Fa-f]{6}))");
    std::istringstream lines(hist->out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, row)) {
            std::string hex = m[2];
            for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Only the first six hex digits are captured, so rows that differ just in a trailing
            // alpha pair add up under one key.
            colours[hex] += std::stol(m[1]);
        }
    return colours;
}

std::set<std::string> page_colours() {
    std::string page = read_file(TERNIVALDO_UI_INDEX);
    // Without a script tag, find gives npos and the whole page is searched.
    auto style = page.substr(0, page.find("<script"));
    std::set<std::string> out;
    // The word boundary rejects longer forms: "#F1F5F9AA" gives no match.
    static const std::regex hex("#([0-9A-Fa-f]{6})\\b");
    for (auto it = std::sregex_iterator(style.begin(), style.end(), hex); it != std::sregex_iterator(); ++it) {
        std::string c = (*it)[0];
        for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out.insert(c);
    }
    return out;
}

bool page_is_shown(const std::map<std::string, long>& screen, const std::set<std::string>& page) {
    long total = 0, largest = 0;
    int shown = 0;
    for (const auto& [colour, count] : screen) total += count;
    for (const auto& colour : page)
        if (auto it = screen.find(colour); it != screen.end()) {
            ++shown;
            largest = std::max(largest, it->second);
        }
    // On a screen of 800000 pixels, one page colour must cover at least 80000. An empty histogram
    // gives false.
    return total > 0 && shown >= 2 && largest * 10 >= total;
}

std::vector<Area> colour_areas(const fs::path& shot, const std::string& colour, int min_width, int fuzz_percent) {
    // The order of the fills matters: everything but `colour` turns black first, then `colour`
    // turns white, leaving two tones to label. With 4-connectivity, pixels touching only at a
    // corner belong to separate regions.
    auto found = tp::run_capture({.program = "convert",
                                  .args = {shot.string(), "-alpha", "off", "-fuzz", std::to_string(fuzz_percent) + "%",
                                           "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
                                           "-define", "connected-components:verbose=true", "-connected-components", "4",
                                           "null:"}},
                                 20s);
    std::vector<Area> areas;
    if (!found || found->exit_code != 0) return areas;
    // "  24: 716x69+442+199 792.0,233.6 43020 srgb(255,255,255)"
    static const std::regex row(R"(^\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) .*(srgb\(255,255,255\)|white|gray\(255\)))");
    std::istringstream lines(found->out);
    std::smatch m;
    // The sample row becomes {716, 69, 442, 199}; a `min_width` of 600 keeps it, 717 drops it.
    // Black regions fail the pattern.
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, row) && std::stoi(m[1]) >= min_width)
            areas.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
    return areas;
}

}  // namespace ternivaldo::testing
