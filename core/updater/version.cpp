/*
 * Reduces each version label to three unsigned numbers and compares those, major first, then
 * minor, then patch. A label is trimmed, loses its leading letters, is cut at the first dash and
 * is then split at the dots. The bundle check also compares the stripped text itself, because the
 * cut throws away the very suffix it looks for.
 */
#include "core/updater/version.hpp"

#include "core/common/text.hpp"

#include <array>
#include <limits>

namespace ternivaldo::updater {
namespace {

std::string_view strip_prefix_run(std::string_view text, char letter) {
    while (text.starts_with(letter)) text.remove_prefix(1);
    return text;
}

// Trimmed, then every leading "v", then every leading "V" (in that order only).
std::string_view stripped(std::string_view text) {
    return strip_prefix_run(strip_prefix_run(common::trim(text), 'v'), 'V');
}

std::uint64_t read_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char ch : part) {
        if (ch < '0' || ch > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so the value cannot wrap: 18446744073709551615 is still read,
        // while 18446744073709551616 gives 0.
        if (value > (kMax - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
    std::string_view rest = stripped(text);
    rest = rest.substr(0, rest.find('-'));
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto dot = rest.find('.');
        parts[i] = read_part(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
    return parse_version_triple(candidate) > parse_version_triple(current);
}

bool is_newer_bundle_version(std::string_view current, std::string_view candidate) {
    const std::string_view app = stripped(current);
    const std::string_view bundle = stripped(candidate);
    if (bundle.empty()) return false;
    if (parse_version_triple(bundle) > parse_version_triple(app)) return true;
    return bundle.starts_with(app) && bundle.substr(app.size()).starts_with("-web.");
}

}  // namespace ternivaldo::updater
