/*
 * Pins how version texts become three numbers and how those decide whether a candidate is newer.
 * Parsing never fails: a part that can't be read counts as 0, so a malformed candidate tends to
 * look old and is not offered.
 */
#include "core/updater/version.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::updater {
namespace {

struct TripleCase {
    std::string_view text;
    VersionTriple want;
};

// The text is trimmed and cut at the first dash. A lower-case v is stripped before an upper-case
// one, so "vV2.0.1" reads 2 while "Vv2.0.1" keeps a v and reads 0. A number one past the 64-bit
// maximum becomes 0 and is not clamped.
TEST(Version, ParsesTriplesLeniently) {
    const TripleCase cases[] = {
        {"V1.2.3-beta.4", {1, 2, 3}},
        {" 0.3.17\u3000", {0, 3, 17}},
        {"1.2", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {"1.2.3+build", {1, 2, 0}},
        {"+1.02.3", {1, 2, 3}},
        {"", {0, 0, 0}},
        {"vV2.0.1", {2, 0, 1}},
        {"Vv2.0.1", {0, 0, 1}},
        {"1. 2.3", {1, 0, 3}},
        {"18446744073709551615.1.1", {18446744073709551615u, 1, 1}},
        {"18446744073709551616.1.1", {0, 1, 1}},
        {"1.++2.3", {1, 0, 3}},
        {"latest", {0, 0, 0}},
        {"-1.2.3", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

struct NewerCase {
    std::string_view current;
    std::string_view candidate;
    bool newer;
    bool bundle_newer;
};

TEST(Version, ComparesInstallerAndBundleVersions) {
    const NewerCase cases[] = {
        {"0.3.17", "0.3.18", true, true},
        {"0.3.17", "V0.4.0", true, true},
        {"0.3.17", "1", true, true},
        {"0.3.17", "0.3.17", false, false},
        {"0.3.17", "v0.3.17", false, false},
        {"1.2.3", "1.2.3-rc1", false, false},
        {"0.3.17", "0.3.17.1", false, false},
        {"0.3.17", "latest", false, false},
        {"0.3.17", "0.3.17-web.1", false, true},
        {"0.3.17", "0.3.17-web.12", false, true},
        {"0.3.17", " v0.3.17-web.3 ", false, true},
        {"v0.3.17", "0.3.17-web.3", false, true},
        {"0.3.17", "0.3.17-web", false, false},
        {"0.3.17", "0.3.17-WEB.1", false, false},
        {"0.3.17", "0.3.16-web.9", false, false},
        {"0.3.17", "", false, false},
        {"0.3.17", "   ", false, false},
        {"0.3.18", "0.3.17", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer) << c.current << " vs " << c.candidate;
        EXPECT_EQ(is_newer_bundle_version(c.current, c.candidate), c.bundle_newer)
            << c.current << " vs bundle " << c.candidate;
    }
}

}  // namespace
}  // namespace ternivaldo::updater
