/*
 * Tells from a screenshot whether the boot page is showing. ImageMagick grabs the root window and
 * counts its pixels by colour, the page's own source supplies the colours to look for, and
 * page_is_shown compares the two. Both sides are turned to upper case, since the comparison is by
 * exact text.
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

std::map<std::string, long> screen_colours(const fs::path& shot) {
    std::map<std::string, long> colours;
    auto grab = tp::run_capture({.program = "import", .args = {"-window", "root", shot.string()}}, 20s);
    // A failed grab gives an empty map, which page_is_shown takes as not shown, so a polling test
    // just tries again.
    if (!grab || grab->exit_code != 0) return colours;
    auto hist = tp::run_capture({.program = "convert", .args = {shot.string(), "-format", "%c", "histogram:info:-"}}, 20s);
    if (!hist) return colours;
    // A row such as "786432: (30,30,46) #1E1E2E srgb(30,30,46)" gives 786432 and "#1E1E2E". Alpha
    // digits after the six are left out, so such rows add up under one colour.
    static const std::regex row(R"(^\s*(\d+):.*(#[0-9A-Fa-f]{6}))");
    std::istringstream lines(hist->out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, row)) {
            std::string hex = m[2];
            for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            colours[hex] += std::stol(m[1]);
        }
    return colours;
}

std::set<std::string> page_colours() {
    std::string page = read_file(TERNIVALDO_UI_INDEX);
    auto style = page.substr(0, page.find("<script"));
    std::set<std::string> out;
    // The word boundary turns away eight-digit colours.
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
    // With 1000000 pixels, the largest page colour needs at least 100000.
    return total > 0 && shown >= 2 && largest * 10 >= total;
}

}  // namespace ternivaldo::testing
