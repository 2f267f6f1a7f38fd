/*
 * Judges an archive from two listing texts alone, without opening it. archive_listing_is_safe
 * splits both into lines and walks them in step, taking the name from one and the type and size
 * from the other. The first member that breaks a rule ends the check with false.
 */
#include "core/updater/archive_listing.hpp"

#include "core/common/text.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace ternivaldo::updater {
namespace {

bool has_parent_part(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Whole parts are compared: "a/../b" gives "a", then "..", and is refused, while "a..b" is
        // a single part and passes.
        if (part == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// A final newline adds no extra line, but a blank line in the middle is kept and counted. The
// views point into the caller's text.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The size column of one long listing line with numeric owners ("-rw-r--r-- 0/0 123 2026-01-01
// 12:00 name"), absent when it is not a plain count.
std::optional<std::uint64_t> listed_size(std::string_view line) {
    const auto fields = common::split_white_space(line);
    // Nineteen digits stay below 10^19, which fits in 64 bits, so the loop below cannot wrap.
    if (fields.size() < 3 || fields[2].empty() || fields[2].size() > 19) return std::nullopt;
    std::uint64_t size = 0;
    for (char ch : fields[2]) {
        if (ch < '0' || ch > '9') return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return size;
}

}  // namespace

bool archive_listing_is_safe(std::string_view names, std::string_view details) {
    const auto name_lines = lines_of(names);
    const auto detail_lines = lines_of(details);
    if (name_lines.size() != detail_lines.size()) return false;
    std::uint64_t unpacked = 0;
    for (std::size_t i = 0; i < name_lines.size(); ++i) {
        const char type = detail_lines[i].empty() ? '?' : detail_lines[i].front();
        // The long form starts with the member's type, so links and devices stop here.
        if (type != '-' && type != 'd') return false;
        const auto name = name_lines[i];
        if (name.empty() || name.starts_with('/') || has_parent_part(name)) return false;
        const auto size = listed_size(detail_lines[i]);
        if (!size) return false;
        unpacked += *size;
        // Tested after every addition: the earlier total is at most 2^30, so adding one 19-digit
        // size cannot wrap past the limit.
        if (unpacked > kUnpackedLimit) return false;
    }
    return true;
}

}  // namespace ternivaldo::updater
