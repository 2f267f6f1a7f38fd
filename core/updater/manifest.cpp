/*
 * Reads the release manifest from JSON through declarative record tables, one for each kind of
 * object, and offers small helpers on the parsed result. Parsing runs the outermost table, which
 * hands nested objects to the inner ones and the notes to a reader of their own, since they may be
 * a text or a list. The inner tables stand first because objects in one source file are
 * initialised from top to bottom.
 */
#include "core/updater/manifest.hpp"

#include "core/common/json_writer.hpp"

namespace ternivaldo::updater {
namespace {

using common::field;
using common::JsonCursor;
using common::JsonToken;
using common::RecordSpec;

// A text, or a list of texts joined with line feeds; null or missing is no notes.
void read_notes(JsonCursor& c, std::optional<std::string>& out) {
    switch (c.peek()) {
        case JsonToken::null:
            c.read_null();
            out.reset();
            return;
        case JsonToken::string:
            out = c.read_string();
            return;
        case JsonToken::array: {
            std::string joined;
            // A flag, not an emptiness test on `joined`, decides about the line feed, so an empty
            // first note keeps its line: ["", "a"] gives a line feed and then a.
            bool first = true;
            c.begin_array();
            while (c.next_element()) {
                // One element of another type fails the whole field, and `out` keeps its earlier
                // value.
                if (c.peek() != JsonToken::string) return c.fail_invalid_type("a string");
                if (!first) joined += '\n';
                joined += c.read_string();
                first = false;
            }
            // A failed read does not store the part joined so far. An empty list gives an empty
            // text, not an absent one.
            if (!c.failed()) out = std::move(joined);
            return;
        }
        default:
            c.fail_invalid_type("a string or a sequence of strings");
    }
}

const RecordSpec<PlatformAsset> kPlatformAsset = RecordSpec<PlatformAsset>{
    "PlatformAsset",
    {
        field("version", &PlatformAsset::version),
        field("url", &PlatformAsset::url),
        field("filename", &PlatformAsset::filename),
        field("sha256", &PlatformAsset::sha256),
        field("size", &PlatformAsset::size),
    }}.objects_only();

const RecordSpec<PlatformsMap> kPlatformsMap = RecordSpec<PlatformsMap>{
    "PlatformsMap",
    {
        field("windows", &PlatformsMap::windows, kPlatformAsset),
        field("macos", &PlatformsMap::macos, kPlatformAsset),
        field("linux", &PlatformsMap::linux, kPlatformAsset),
    }}.objects_only();

// The web bundle's minimum version may come in either spelling; web_bundle_json writes it back in
// camel case only.
const RecordSpec<WebBundleAsset> kWebBundle = RecordSpec<WebBundleAsset>{
    "WebBundleAsset",
    {
        field("version", &WebBundleAsset::version),
        field("minAppVersion", &WebBundleAsset::min_app_version).aliases({"min_app_version"}),
        field("url", &WebBundleAsset::url),
        field("sha256", &WebBundleAsset::sha256),
    }}.objects_only();

const RecordSpec<ReleaseManifest> kManifest = RecordSpec<ReleaseManifest>{
    "ReleaseManifest",
    {
        field("version", &ReleaseManifest::version),
        field("releaseDate", &ReleaseManifest::release_date).aliases({"release_date"}),
        field("notes", &ReleaseManifest::notes, read_notes),
        field("platforms", &ReleaseManifest::platforms, kPlatformsMap),
        field("macos", &ReleaseManifest::macos, kPlatformAsset),
        field("windows", &ReleaseManifest::windows, kPlatformAsset),
        field("linux", &ReleaseManifest::linux, kPlatformAsset),
        field("webBundle", &ReleaseManifest::web_bundle, kWebBundle).aliases({"web_bundle"}),
    }}.objects_only();

}  // namespace

std::expected<ReleaseManifest, common::JsonError> parse_release_manifest(std::string_view document) {
    return common::read_json_record(document, kManifest);
}

const PlatformAsset* windows_asset(const ReleaseManifest& manifest) {
    // A `platforms` object without a windows entry falls through to the top-level one. The pointer
    // leads into `manifest`, so it is valid only while that object lives unchanged; null means no
    // Windows installer is listed.
    if (manifest.platforms && manifest.platforms->windows) return &*manifest.platforms->windows;
    if (manifest.windows) return &*manifest.windows;
    return nullptr;
}

nlohmann::ordered_json web_bundle_json(const WebBundleAsset& bundle) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = bundle.version;
    out["minAppVersion"] = common::json_or_null(bundle.min_app_version);
    out["url"] = bundle.url;
    out["sha256"] = common::json_or_null(bundle.sha256);
    return out;
}

}  // namespace ternivaldo::updater
