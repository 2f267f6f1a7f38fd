// The updater against an update host of real size: bundles of tens and hundreds of MiB,
// served the way a plain static host serves them (HTTP/1.0, the connection closed after the
// body), through the gateway's routes.
#include "core/common/hash.hpp"
#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/file_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/zombies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ternivaldo::testing {
namespace {

namespace fs = std::filesystem;

// The manifest from a scriptable peer, naming a new web version on every request; the bundle
// from a static host.
struct BundleHost {
    FileHost files;
    std::string digest;
    std::atomic<int> served{0};
    FakePeer manifests{FakePeer::Handler([this](const RecordedRequest&) {
        const std::string version = "0.3.17-web." + std::to_string(++served);
        return Reply::json(200, nlohmann::json{{"version", "0.3.17"},
                                               {"webBundle",
                                                {{"version", version},
                                                 {"url", files.url() + "/bundle.tgz"},
                                                 {"sha256", digest}}}}
                                    .dump());
    })};

    BundleHost(const fs::path& root, std::string bundle_digest) : files(root), digest(std::move(bundle_digest)) {}
    std::string manifest_url() const { return manifests.url() + "/latest.json"; }
};

struct HotfixGateway {
    TempDir tmp;
    std::optional<TestGateway> gw;

    explicit HotfixGateway(const std::string& manifest_url) {
        gw.emplace(EnvMap{{"TERNIVALDO_UPDATE_MANIFEST_URL", manifest_url},
                          {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", (tmp / "dl").string()},
                          {"TERNIVALDO_WEB_HOTFIX_DIR", (tmp / "hf").string()}});
        gw->bound = std::chrono::seconds(60);
    }
    nlohmann::ordered_json apply() { return gw->post("/_core/web-hotfix/apply", "", "text/plain").json(); }
};

// An index.html beside a 40 MiB file of bytes from a 16-letter alphabet: cheap to pack, and
// still about 20 MiB once gzipped, so the body takes many reads.
std::string make_large_site(const TempDir& tmp) {
    fs::create_directories(tmp / "site" / "assets");
    tmp.write("site/index.html", "<p>large</p>");
    {
        std::ofstream big(tmp / "site" / "assets" / "big.bin", std::ios::binary);
        std::uint32_t seed = 7;
        std::string piece(1u << 20, '\0');
        for (int mib = 0; mib < 40; ++mib) {
            for (char& c : piece) {
                seed = seed * 1664525u + 1013904223u;
                c = static_cast<char>('a' + (seed >> 28));
            }
            big.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    fs::create_directories(tmp / "host");
    const std::string pack = "tar -C " + (tmp / "site").string() + " -cf - index.html assets | gzip -1 > " +
                             (tmp / "host" / "bundle.tgz").string();
    auto packed = platform::run_capture({.program = "sh", .args = {"-c", pack}}, std::chrono::seconds(120));
    EXPECT_TRUE(packed && packed->exit_code == 0);
    std::ifstream in(tmp / "host" / "bundle.tgz", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return common::sha256_hex(all.str());
}

// One round by default; TERNIVALDO_LARGE_HOST_ROUNDS=10 repeats it, for a run by hand after a
// change to the hot-fix's reads or waits.
int large_host_rounds() {
    const char* asked = std::getenv("TERNIVALDO_LARGE_HOST_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 1;
    return rounds > 0 ? rounds : 1;
}

TEST(LargeHost, ABundleFromAClosingHostInstallsEveryTime) {
    TempDir tmp;
    const std::string digest = make_large_site(tmp);
    BundleHost host(tmp / "host", digest);
    HotfixGateway u(host.manifest_url());
    const int rounds = large_host_rounds();
    for (int round = 1; round <= rounds; ++round) {
        const auto applied = u.apply();
        ASSERT_EQ(applied["reason"], "updated") << "round " << round << ": " << applied.dump();
        EXPECT_EQ(applied["web_version"], "0.3.17-web." + std::to_string(round));
        EXPECT_EQ(fs::file_size(u.tmp / "hf" / "web-dist" / "assets" / "big.bin"), 40u << 20);
    }
    EXPECT_EQ(host.files.requests(), static_cast<std::size_t>(rounds));
    // Every tar the applies started was waited for to its end.
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }, std::chrono::seconds(10)));
}

std::uint64_t status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
    }
    return 0;
}

// The measuring side, run in a child process of its own (see below) so that nothing the test
// process did before, and no allocator's quarantine, counts.
void measure_large_bundle(const fs::path& root) {
    fs::create_directories(root / "host");
    const std::string digest = write_pseudo_random_file(root / "host" / "bundle.tgz", 200u << 20, 11);
    BundleHost host(root / "host", digest);
    HotfixGateway u(host.manifest_url());
    u.tmp.write("hf/web-dist/index.html", "<p>kept</p>");
    u.tmp.write("hf/web-dist/.version", "0.3.17-web.0");

    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from what is resident now
    }
    const std::uint64_t start = status_kib("VmHWM:");
    const auto applied = u.apply();
    const std::uint64_t peak = status_kib("VmHWM:");
    std::cout << "rss_start_kib=" << start << " rss_peak_kib=" << peak << "\n";
    // The bytes hash right but are no archive: the apply gets as far as unpacking.
    EXPECT_EQ(applied["reason"], "extract_failed") << applied.dump();
    EXPECT_EQ(applied["sha256"], digest);
    EXPECT_EQ(read_file(u.tmp / "hf" / "web-dist" / "index.html"), "<p>kept</p>");
    EXPECT_LT(peak - start, 64u * 1024) << "peak " << peak << " KiB from " << start << " KiB";
}

TEST(LargeHost, A200MiBBundleNeverSitsInMemory) {
    if (const char* root = std::getenv("TERNIVALDO_MEASURE_BUNDLE_IN")) return measure_large_bundle(root);

    TempDir tmp;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    auto run = platform::run_capture(
        {.program = "/proc/self/exe",
         .args = {"--gtest_filter=LargeHost.A200MiBBundleNeverSitsInMemory"},
         .env = {{"TERNIVALDO_MEASURE_BUNDLE_IN", tmp.path().string()},
                 // Freed memory is reused at once instead of being held back to catch late uses.
                 {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}}},
        std::chrono::seconds(240));
    ASSERT_TRUE(run) << run.error().message();
    const auto figures = run->out.find("rss_start_kib=");
    ASSERT_NE(figures, std::string::npos) << run->out;
    std::cout << run->out.substr(figures, run->out.find('\n', figures) - figures) << "\n";
    EXPECT_EQ(run->exit_code, 0) << run->out;
}

}  // namespace
}  // namespace ternivaldo::testing
