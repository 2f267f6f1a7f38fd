// The release manifest that the update host publishes: the newest release's version, date,
// notes, an installer per platform and optionally a web bundle for the hot-fix.
#pragma once
#include "core/common/json_reader.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::updater {

struct PlatformAsset {
    std::optional<std::string> version;  // overrides the manifest's version for this platform
    std::optional<std::string> url;
    std::optional<std::string> filename;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
};

struct PlatformsMap {
    std::optional<PlatformAsset> windows;
    std::optional<PlatformAsset> macos;
    std::optional<PlatformAsset> linux;
};

struct WebBundleAsset {
    std::string version;
    std::optional<std::string> min_app_version;
    std::string url;
    std::optional<std::string> sha256;
};

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> release_date;
    std::optional<std::string> notes;  // a list of notes arrives joined with line feeds
    std::optional<PlatformsMap> platforms;
    std::optional<PlatformAsset> macos;
    std::optional<PlatformAsset> windows;
    std::optional<PlatformAsset> linux;
    std::optional<WebBundleAsset> web_bundle;
};

// Texts are kept exactly as written; only shapes and types are checked.
std::expected<ReleaseManifest, common::JsonError> parse_release_manifest(std::string_view document);

// The installer this build offers: `platforms.windows`, else the top-level `windows`.
const PlatformAsset* windows_asset(const ReleaseManifest& manifest);

// {"version","minAppVersion","url","sha256"} in that order, absent values as null.
nlohmann::ordered_json web_bundle_json(const WebBundleAsset& bundle);

}  // namespace ternivaldo::updater
