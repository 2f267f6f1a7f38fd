// The page languages from the user's locale names, in the order the system gives them
// ("zh_CN.UTF-8", "zh_CN", "zh", "C" -> "zh-CN", "zh"). No GTK types here.
#pragma once
#include <span>
#include <string>
#include <vector>

namespace ternivaldo::webview::gtk {

// Drops the encoding and modifier, writes "_" as "-", leaves out "C" and "POSIX" and repeats.
std::vector<std::string> web_languages(std::span<const std::string> locale_names);

}  // namespace ternivaldo::webview::gtk
