// Version comparison for the update check and the web hot-fix: three unsigned parts, read
// leniently so that a sloppy label never fails, only compares low.
#pragma once
#include <compare>
#include <cstdint>
#include <string_view>

namespace ternivaldo::updater {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// "V1.2.3-beta" -> (1, 2, 3). Trims, drops leading "v" then "V", cuts at the first "-", reads
// three "."-separated parts; a part that is not "+"? digits below 2^64 counts as 0.
VersionTriple parse_version_triple(std::string_view text);

// Whether `candidate` has a greater triple than `current`.
bool is_newer_version(std::string_view current, std::string_view candidate);

// Whether a web bundle's version is newer than the application's: a greater triple, or the
// application version followed by "-web." (so "0.3.17-web.2" is newer than "0.3.17").
bool is_newer_bundle_version(std::string_view current, std::string_view candidate);

}  // namespace ternivaldo::updater
