/*
 * Turns locale names into language tags, so that "de_AT" and "de_AT.UTF-8" become one "de-AT",
 * kept at the place of the first.
 */
#include "desktop/webview/gtk/languages.hpp"

#include <algorithm>

namespace ternivaldo::webview::gtk {

std::vector<std::string> web_languages(std::span<const std::string> locale_names) {
    std::vector<std::string> out;
    for (const auto& name : locale_names) {
        // Without a "." or "@" the search gives npos, and substr then takes the whole name.
        std::string tag = name.substr(0, name.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::ranges::replace(tag, '_', '-');
        if (std::ranges::find(out, tag) == out.end()) out.push_back(std::move(tag));
    }
    return out;
}

}  // namespace ternivaldo::webview::gtk
