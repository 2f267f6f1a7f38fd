/*
 * Feeds raw JSON text to parse_release_manifest and checks the result. Accepted texts show how
 * fields, notes and platform entries land in the manifest and how windows_asset picks an installer
 * from it. A table of refused texts pins the shapes that must give no manifest at all.
 */
#include "core/updater/manifest.hpp"

#include "core/common/json_writer.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::updater {
namespace {

// Windows appears twice with different URLs, and windows_asset must return the one under
// platforms, w.exe and not top.exe. The bundle is read from snake_case keys but written back with
// minAppVersion, its absent sha256 as null.
TEST(Manifest, ReadsEveryFieldAndSkipsUnknownKeys) {
    auto m = parse_release_manifest(R"( {
        "version": "0.4.0", "release_date": "2026-12-01", "notes": ["Faster", "Fixes"],
        "extra": {"nested": [1, {"x": null}]},
        "platforms": {"windows": {"url": "https://h/w.exe", "sha256": "AB", "size": 12, "unknown": [true]},
                      "macos": {"version": "0.4.1"}},
        "windows": {"version": "9.9.9", "url": "https://h/top.exe"},
        "linux": null,
        "web_bundle": {"version": "0.4.0-web.1", "min_app_version": "0.3.0", "url": "https://h/b.tgz"}
    } )");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->version, "0.4.0");
    EXPECT_EQ(m->release_date, "2026-12-01");
    EXPECT_EQ(m->notes, "Faster\nFixes");
    ASSERT_TRUE(m->platforms && m->platforms->windows && m->platforms->macos);
    EXPECT_EQ(m->platforms->windows->size, 12u);
    EXPECT_EQ(m->platforms->windows->sha256, "AB");
    EXPECT_EQ(m->platforms->macos->version, "0.4.1");
    EXPECT_FALSE(m->linux);
    ASSERT_TRUE(m->web_bundle);
    EXPECT_EQ(m->web_bundle->min_app_version, "0.3.0");
    EXPECT_EQ(windows_asset(*m)->url, "https://h/w.exe");
    EXPECT_EQ(common::to_json_text(web_bundle_json(*m->web_bundle)),
              R"({"version":"0.4.0-web.1","minAppVersion":"0.3.0","url":"https://h/b.tgz","sha256":null})");
}

// Missing or null notes stay nullopt, while an empty list becomes an empty string, so the two
// remain distinguishable.
TEST(Manifest, NotesTakeTextOrListForms) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"version":"1"})", std::nullopt},
        {R"({"version":"1","notes":null})", std::nullopt},
        {R"({"version":"1","notes":" as written "})", " as written "},
        {R"({"version":"1","notes":[]})", ""},
        {R"({"version":"1","notes":["a","b","c"]})", "a\nb\nc"},
    };
    for (const auto& [text, notes] : cases) {
        auto m = parse_release_manifest(text);
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(m->notes, notes) << text;
    }
}

// Two spellings of one key clash even when both are null, and a repeated version is refused rather
// than the last one winning. A bundle needs both version and url, and a size must be a
// non-negative whole number.
TEST(Manifest, RefusesWrongShapes) {
    const std::string_view cases[] = {
        R"({})",
        R"({"version":null})",
        R"({"version":1})",
        R"({"platforms":{"windows":{"version":"1.0.0"}}})",
        R"({"version":"1","releaseDate":"a","release_date":"b"})",
        R"({"version":"1","webBundle":null,"web_bundle":null})",
        R"({"version":"1","version":"2"})",
        R"({"version":"1","notes":3})",
        R"({"version":"1","notes":{"a":"b"}})",
        R"({"version":"1","notes":["a",1]})",
        R"({"version":"1","windows":{"size":-1}})",
        R"({"version":"1","windows":{"size":12.5}})",
        R"({"version":"1","windows":{"size":"12"}})",
        R"({"version":"1","windows":{"url":5}})",
        R"({"version":"1","webBundle":{"version":"2"}})",
        R"({"version":"1","webBundle":{"url":"https://h/b.tgz"}})",
        R"({"version":"1","webBundle":{"version":"2","url":"u","minAppVersion":"a","min_app_version":"b"}})",
        R"({"version":"1"} x)",
        R"(["1"])",
        R"(not json)",
        "",
    };
    for (auto text : cases) EXPECT_FALSE(parse_release_manifest(text)) << text;
}

TEST(Manifest, NullSizeIsAbsentAndTopLevelWindowsIsTheFallback) {
    // platforms is present but has no windows entry, so the lookup must go on to the top-level
    // one.
    auto m = parse_release_manifest(R"({"version":"1","platforms":{"macos":{}},"windows":{"size":null,"url":"u"}})");
    ASSERT_TRUE(m);
    ASSERT_NE(windows_asset(*m), nullptr);
    EXPECT_EQ(windows_asset(*m)->url, "u");
    EXPECT_FALSE(windows_asset(*m)->size);
    // Entries for other systems must not stand in for a Windows one: the answer is a null pointer.
    auto none = parse_release_manifest(R"({"version":"1","macos":{"url":"m"},"linux":{"url":"l"}})");
    ASSERT_TRUE(none);
    EXPECT_EQ(windows_asset(*none), nullptr);
}

}  // namespace
}  // namespace ternivaldo::updater
