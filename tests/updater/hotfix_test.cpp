#include "core/updater/hotfix.hpp"

#include "core/common/hash.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/gateway/thread_counts.hpp"
#include "core/platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/own_output.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_sched.hpp"
#include "tests/support/zombies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include <sys/stat.h>

namespace ternivaldo::updater {
namespace {

using testing::FakePeer;
using testing::RecordedRequest;
using testing::Reply;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// A .tar.gz made by the real tar from files laid out in a scratch folder; `extra` are more
// tar arguments placed before the member names.
std::string make_bundle(const std::map<std::string, std::string>& files, std::vector<std::string> members,
                        std::vector<std::string> extra = {}, const std::function<void(const fs::path&)>& prepare = {}) {
    // The folder is gone when the function returns, so the archive is handed back as bytes.
    TempDir scratch;
    fs::create_directories(scratch / "src");
    for (const auto& [name, content] : files) scratch.write("src/" + name, content);
    // Runs after the files are written, so it can link to them or copy them.
    if (prepare) prepare(scratch / "src");
    // Order matters to tar: -C applies to the names after it, and a second relative -C in the
    // extra arguments starts from the first. With "-C sub" added, "index.html" means
    // src/sub/index.html and "../escape.txt" means src/escape.txt.
    std::vector<std::string> args = {"-czf", (scratch / "out.tgz").string(), "-C", (scratch / "src").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), members.begin(), members.end());
    auto run = platform::run_capture({.program = "tar", .args = args}, std::chrono::seconds(20));
    // ASSERT cannot be used in a function that returns a value, so a tar failure is recorded and
    // the caller goes on.
    EXPECT_TRUE(run && run->exit_code == 0);
    return read_file(scratch / "out.tgz");
}

// A small valid bundle with index.html at the top level. The marker in the page tells afterwards
// which bundle is installed.
std::string site(std::string_view marker) {
    return make_bundle({{"index.html", "<p>" + std::string(marker) + "</p>"}, {"assets/app.js", "1"}},
                       {"index.html", "assets"});
}

// The update host: the manifest at /latest.json, the bundle at /bundle.tgz.
struct Host {
    // Declared before the peer, whose handler reads both fields when a request comes in. They
    // therefore exist before the first request and outlive the peer, and a test can change the
    // answer between two applies.
    std::string manifest;
    Reply bundle;
    FakePeer peer{FakePeer::Handler([this](const RecordedRequest& r) {
        // A prefix match, because the manifest is requested with a changing query. The bundle path
        // is compared whole, so a query added there would get a 404.
        if (r.target.starts_with("/latest.json")) return Reply::json(200, manifest);
        if (r.target == "/bundle.tgz") return bundle;
        return Reply::text(404, "");
    })};

    // Replaces the bundle reply as well as the manifest, so a test that wants a failing bundle
    // must set it after this call. A missing digest or an empty minimum version leaves its key out
    // of the manifest; without a minimum, the top-level "0.3.17" is what the results report.
    void offer(std::string_view version, const std::string& archive, std::optional<std::string> digest,
               std::string_view min_app = "") {
        bundle = Reply{.body = archive};
        nlohmann::ordered_json web = {{"version", version}, {"url", peer.url() + "/bundle.tgz"}};
        if (digest) web["sha256"] = *digest;
        if (!min_app.empty()) web["minAppVersion"] = min_app;
        manifest = nlohmann::ordered_json{{"version", "0.3.17"}, {"webBundle", web}}.dump();
    }
    // Offers the archive with its true digest, so the apply gets past the digest check.
    void offer(std::string_view version, const std::string& archive) {
        offer(version, archive, common::sha256_hex(archive));
    }
};

struct Hotfix {
    TempDir tmp;
    UpdaterStateHandle updater = create_updater_state(tmp / "dl", tmp / "hf");
    fs::path base() const { return tmp / "hf"; }

    static HotfixBounds quick() {
        HotfixBounds bounds;
        bounds.manifest = bounds.bundle = std::chrono::seconds(5);
        return bounds;
    }
    WebHotfixApplyResult apply(const std::string& manifest_url, HotfixBounds bounds = quick()) {
        auto r = testing::run_async(apply_web_hotfix(net::HttpClient(), manifest_url, "0.3.17", base(), bounds));
        record_web_hotfix_outcome(*updater, r);
        return r;
    }
    WebHotfixApplyResult apply(Host& host, HotfixBounds bounds = quick()) {
        return apply(host.peer.url() + "/latest.json", bounds);
    }
    std::string status() {
        auto json = hotfix_status_json(web_hotfix_status(*updater, "0.3.17"));
        json["updated_at"] = 0;
        return common::to_json_text(json);
    }
    // Everything under the base folder, as relative names.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(base(), ec); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(fs::relative(it->path(), base()).string());
        std::ranges::sort(names);
        return names;
    }
};

TEST(WebHotfix, FirstInstallSwapsInTheBundle) {
    Hotfix h;
    Host host;
    const std::string archive = site("new");
    host.offer("0.3.17-web.1", archive);
    auto r = h.apply(host);
    const std::string dist = (h.base() / "web-dist").string();
    // The manifest gives no minimum version for the bundle, so its top-level version 0.3.17
    // appears as min_app_version.
    EXPECT_EQ(common::to_json_text(hotfix_apply_json(r)),
              R"({"updated":true,"reason":"updated","web_version":"0.3.17-web.1","min_app_version":"0.3.17",)"
              R"("active_dir":")" + dist + R"(","sha256":")" + common::sha256_hex(archive) + R"("})");
    EXPECT_EQ(read_file(h.base() / "web-dist" / "index.html"), "<p>new</p>");
    // The archive holds no such file: the apply writes the version itself, and later runs read it
    // to tell what is installed.
    EXPECT_EQ(read_file(h.base() / "web-dist" / ".version"), "0.3.17-web.1");
    // The exact list also proves that no staging folder, backup or downloaded archive is left
    // behind.
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"web-dist", "web-dist/.version", "web-dist/assets",
                                                     "web-dist/assets/app.js", "web-dist/index.html"}));
    EXPECT_EQ(h.status(), R"({"active":true,"active_version":"0.3.17-web.1","active_dir":")" + dist +
                              R"(","last_reason":"updated","last_error":null,"updated_at":0})");

    // The manifest was asked for with a fresh query; the bundle without one.
    auto requests = host.peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].target.starts_with("/latest.json?t=")) << requests[0].target;
    EXPECT_EQ(requests[1].target, "/bundle.tgz");

    // A later failure leaves the installed bundle active.
    host.bundle = Reply::text(500, "");
    host.offer("0.3.17-web.2", "", "ab");
    // Set after the offer, which has just put a normal reply in its place.
    host.bundle = Reply::text(500, "");
    EXPECT_EQ(h.apply(host).reason, "download_failed");
    // Active fields and last error are independent: the old bundle stays in use while the failed
    // attempt is reported.
    EXPECT_EQ(h.status(), R"({"active":true,"active_version":"0.3.17-web.1","active_dir":")" + dist +
                              R"(","last_reason":"download_failed","last_error":"download_failed","updated_at":0})");
}

TEST(WebHotfix, AVersionMarkerFarLargerThanAVersionIsNotTakenForOne) {
    Hotfix h;
    Host host;
    const std::string archive = site("new");
    host.offer("0.3.17-web.1", archive);
    ASSERT_EQ(h.apply(host).reason, "updated");
    ASSERT_EQ(h.apply(host).reason, "already_synced");
    // The same version followed by a long tail: read only up to its bound, so it is no marker.
    h.tmp.write("hf/web-dist/.version", "0.3.17-web.1" + std::string(8 * 1024, ' '));
    EXPECT_FALSE(web_hotfix_status(*h.updater, "0.3.17").active);
    EXPECT_EQ(h.apply(host).reason, "updated");
    EXPECT_EQ(read_file(h.base() / "web-dist" / ".version"), "0.3.17-web.1");
}

TEST(WebHotfix, ASecondBundleReplacesTheFirstAndDropsTheBackup) {
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.1", site("one"));
    ASSERT_EQ(h.apply(host).reason, "updated");
    // A leftover staging folder from an earlier crash is cleared, not merged.
    h.tmp.write("hf/web-dist-staging/stale.txt", "x");
    const std::string two = site("two");  // made once: tar stamps times into each archive
    // An upper-case digest must match too, so the comparison may not depend on letter case.
    std::string upper = common::sha256_hex(two);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    host.offer("0.3.18", two, upper);
    auto r = h.apply(host);
    EXPECT_EQ(r.reason, "updated");
    EXPECT_EQ(read_file(h.base() / "web-dist" / "index.html"), "<p>two</p>");
    // Neither stale.txt nor a backup of the first bundle may show up here.
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"web-dist", "web-dist/.version", "web-dist/assets",
                                                     "web-dist/assets/app.js", "web-dist/index.html"}));
}

// The gateway looks at its static folder again in between: the new bundle is there, the old
// one not yet removed, so no request finds neither.
TEST(WebHotfix, TellsOnceTheNewBundleIsInPlaceBeforeTheOldOneGoes) {
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.1", site("one"));
    ASSERT_EQ(h.apply(host).reason, "updated");
    host.offer("0.3.18", site("two"));
    std::vector<std::string> seen;
    auto swapped = [&] {
        // Exchanged, the old one lies under the staging name; moved by two renames, as the backup.
        const auto old = fs::exists(h.base() / "web-dist-staging") ? h.base() / "web-dist-staging" : h.base() / "web-dist-backup";
        seen.push_back(read_file(h.base() / "web-dist" / "index.html") + " beside " + read_file(old / "index.html"));
    };
    const auto r = testing::run_async(apply_web_hotfix(net::HttpClient(), host.peer.url() + "/latest.json", "0.3.17",
                                                       h.base(), Hotfix::quick(), nullptr, swapped));
    EXPECT_EQ(r.reason, "updated");
    EXPECT_EQ(seen, std::vector<std::string>{"<p>two</p> beside <p>one</p>"});
    EXPECT_FALSE(fs::exists(h.base() / "web-dist-staging"));
}

TEST(WebHotfix, EveryEarlyReasonLeavesTheFolderAlone) {
    struct Case {
        std::string name;
        std::function<void(Host&)> setup;
        std::string json;
        // Tells whether the reason also counts as an error in the status. Having no bundle on
        // offer, or one equal to the application, is a normal outcome and leaves last_error null.
        bool failure;
    };
    const std::string archive = site("x");
    // The cases follow the order of the checks, and the JSON grows with the progress made:
    // web_version appears once the bundle entry is complete, sha256 once the bytes were read. The
    // "ab" digest is never compared, because those cases end earlier. A missing or blank digest is
    // a mismatch, not a reason to skip the check, and the digest reported is that of the received
    // bytes.
    const Case cases[] = {
        {"bad manifest", [](Host& h) { h.manifest = "{"; }, R"({"updated":false,"reason":"manifest_invalid"})", true},
        {"no bundle", [](Host& h) { h.manifest = R"({"version":"0.4.0"})"; },
         R"({"updated":false,"reason":"no_web_bundle"})", false},
        {"blank version", [](Host& h) { h.offer("  ", "", "ab"); },
         R"({"updated":false,"reason":"incomplete_web_bundle","min_app_version":"0.3.17"})", true},
        {"blank url",
         [](Host& h) { h.manifest = R"({"version":"1","webBundle":{"version":"0.3.18","url":" ","minAppVersion":" 0.3.1 "}})"; },
         R"({"updated":false,"reason":"incomplete_web_bundle","min_app_version":"0.3.1"})", true},
        {"newer app needed", [](Host& h) { h.offer("0.4.0-web.1", "", "ab", "0.4.0"); },
         R"({"updated":false,"reason":"requires_full_installer","web_version":"0.4.0-web.1","min_app_version":"0.4.0"})",
         true},
        {"same version", [](Host& h) { h.offer(" 0.3.17 ", "", "ab"); },
         R"({"updated":false,"reason":"already_bundled","web_version":"0.3.17","min_app_version":"0.3.17"})", false},
        {"bundle missing", [](Host& h) { h.offer("0.3.17-web.1", "", "ab"); h.bundle = Reply::text(404, ""); },
         R"({"updated":false,"reason":"download_failed","web_version":"0.3.17-web.1","min_app_version":"0.3.17"})",
         true},
        {"bundle empty", [](Host& h) { h.offer("0.3.17-web.1", "", "ab"); },
         R"({"updated":false,"reason":"download_read_failed","web_version":"0.3.17-web.1","min_app_version":"0.3.17"})",
         true},
        {"bundle cut", [&](Host& h) { h.offer("0.3.17-web.1", archive); h.bundle.close_after = 10; },
         R"({"updated":false,"reason":"download_read_failed","web_version":"0.3.17-web.1","min_app_version":"0.3.17"})",
         true},
        {"wrong digest", [&](Host& h) { h.offer("0.3.17-web.1", archive, std::string(64, 'f')); },
         R"({"updated":false,"reason":"sha256_mismatch","web_version":"0.3.17-web.1","min_app_version":"0.3.17",)"
         R"("sha256":")" + common::sha256_hex(archive) + R"("})",
         true},
        {"no digest", [&](Host& h) { h.offer("0.3.17-web.1", archive, std::nullopt); },
         R"({"updated":false,"reason":"sha256_mismatch","web_version":"0.3.17-web.1","min_app_version":"0.3.17",)"
         R"("sha256":")" + common::sha256_hex(archive) + R"("})",
         true},
        {"blank digest", [&](Host& h) { h.offer("0.3.17-web.1", archive, " "); },
         R"({"updated":false,"reason":"sha256_mismatch","web_version":"0.3.17-web.1","min_app_version":"0.3.17",)"
         R"("sha256":")" + common::sha256_hex(archive) + R"("})",
         true},
    };
    for (const auto& c : cases) {
        Hotfix h;
        Host host;
        c.setup(host);
        auto r = h.apply(host);
        EXPECT_EQ(common::to_json_text(hotfix_apply_json(r)), c.json) << c.name;
        // The base folder is not created until a bundle has passed its checks, so these outcomes
        // leave no trace on disk.
        EXPECT_FALSE(fs::exists(h.base())) << c.name;
        // Builds the JSON value itself: the reason in quotes for a failure, a bare null otherwise.
        const std::string error = c.failure ? "\"" + r.reason + "\"" : "null";
        EXPECT_EQ(h.status(), R"({"active":false,"active_version":null,"active_dir":null,"last_reason":")" + r.reason +
                                  R"(","last_error":)" + error + R"(,"updated_at":0})")
            << c.name;
    }
}

TEST(WebHotfix, UnreachableManifestsAndTheCacheBustingQuery) {
    Hotfix h;
    std::string gone;
    {
        // Closed again at the end of the block, which leaves an address that nobody answers.
        FakePeer closed;
        gone = closed.url() + "/latest.json";
    }
    EXPECT_EQ(common::to_json_text(hotfix_apply_json(h.apply(gone))), R"({"updated":false,"reason":"manifest_unreachable"})");
    EXPECT_EQ(h.status(), R"({"active":false,"active_version":null,"active_dir":null,)"
                          R"("last_reason":"manifest_unreachable","last_error":"manifest_unreachable","updated_at":0})");

    // The body is valid JSON, so the result shows that the HTTP status alone makes the manifest
    // unreachable.
    FakePeer refusing(Reply::json(503, R"({"version":"1"})"));
    EXPECT_EQ(h.apply(refusing.url() + "/latest.json?channel=beta").reason, "manifest_unreachable");
    ASSERT_TRUE(refusing.wait_for_requests(1));
    // A URL that already has a query gets the time value appended with "&"; the plain URL in the
    // first test got "?".
    EXPECT_TRUE(refusing.requests()[0].target.starts_with("/latest.json?channel=beta&t=")) << refusing.requests()[0].target;
}

TEST(WebHotfix, AnInstalledBundleIsNotFetchedAgain) {
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.4", site("x"));
    // Only the version note is written, and it already matches the offer.
    h.tmp.write("hf/web-dist/.version", "0.3.17-web.4\n");
    auto r = h.apply(host);
    // Without an index.html the folder does not count as installed.
    EXPECT_EQ(r.reason, "updated");
    // Manifest and bundle, so the matching version note did not prevent the download.
    EXPECT_EQ(host.peer.requests().size(), 2u);

    auto again = h.apply(host);
    EXPECT_EQ(common::to_json_text(hotfix_apply_json(again)),
              R"({"updated":false,"reason":"already_synced","web_version":"0.3.17-web.4","min_app_version":"0.3.17",)"
              R"("active_dir":")" + (h.base() / "web-dist").string() + R"("})");
    // One more than before: the second apply read the manifest and stopped there.
    EXPECT_EQ(host.peer.requests().size(), 3u);
    EXPECT_EQ(h.status().find(R"("last_reason":"already_synced","last_error":null)") != std::string::npos, true);
}

TEST(WebHotfix, UnsafeOrBrokenArchivesAreNeverUnpacked) {
    // The link targets point here. The target file is never created by the test, so its existence
    // would mean that something was written through a link.
    TempDir outside;
    const auto target = outside / "target.txt";
    // Each archive is refused for its structure, not for its digest. Links, pipes, absolute paths
    // and parent paths are not accepted as members, and index.html must be a regular file at the
    // top level. The -P option keeps tar from stripping the leading "/" or "../" while the archive
    // is made.
    const std::pair<std::string, std::string> cases[] = {
        {"index in a sub-folder", make_bundle({{"site/index.html", "x"}}, {"site"})},
        {"symlink member", make_bundle({{"index.html", "x"}}, {"index.html", "link"}, {},
                                       [&](const fs::path& src) { fs::create_symlink(target, src / "link"); })},
        {"symlinked index", make_bundle({}, {"index.html"}, {},
                                        [&](const fs::path& src) { fs::create_symlink(target, src / "index.html"); })},
        {"parent member", make_bundle({{"sub/index.html", "x"}, {"escape.txt", "out"}},
                                      {"index.html", "../escape.txt"}, {"-P", "-C", "sub"})},
        {"not an archive", std::string("plain text, not gzip")},
        {"absolute member", make_bundle({{"index.html", "x"}, {"abs.txt", "out"}}, {"index.html", (outside / "src-abs").string()},
                                        {"-P"}, [&](const fs::path& src) {
                                            // The member is named by its full path, so the file
                                            // has to exist outside the source folder when tar
                                            // runs.
                                            fs::create_directories(outside / "src-abs");
                                            fs::copy_file(src / "abs.txt", outside / "src-abs" / "abs.txt");
                                        })},
        {"hard-link member", make_bundle({{"index.html", "x"}}, {"index.html", "copy.html"}, {},
                                         [](const fs::path& src) { fs::create_hard_link(src / "index.html", src / "copy.html"); })},
        {"fifo member", make_bundle({{"index.html", "x"}}, {"index.html", "pipe"}, {},
                                    [](const fs::path& src) { ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0); })},
        // A few hundred bytes that would unpack to 1.2 GiB.
        {"more than 1 GiB unpacked", make_bundle({{"index.html", "x"}}, {"index.html", "a.bin", "b.bin"}, {"--sparse"},
                                                 [](const fs::path& src) {
                                                     for (const char* name : {"a.bin", "b.bin"}) {
                                                         std::ofstream(src / name).close();
                                                         // Growing an empty file leaves a hole, so on file
                                                         // systems with sparse files it takes hardly any
                                                         // space. Each file has 600 MiB and stays under the
                                                         // limit of 1024 alone; only the sum of 1200 exceeds
                                                         // it, so sizes must be added up over all members.
                                                         fs::resize_file(src / name, 600u << 20);
                                                     }
                                                 })},
    };
    for (const auto& [name, archive] : cases) {
        Hotfix h;
        Host host;
        // An older bundle is in place, so the test can show that a failed unpack does not disturb
        // it.
        h.tmp.write("hf/web-dist/index.html", "old");
        h.tmp.write("hf/web-dist/.version", "0.3.17-web.1");
        // Uses the archive's true digest, otherwise the apply would end at the digest check and
        // never reach the unpacking.
        host.offer("0.3.17-web.2", archive);
        auto r = h.apply(host);
        EXPECT_EQ(r.reason, "extract_failed") << name;
        EXPECT_EQ(r.sha256, common::sha256_hex(archive)) << name;
        // The staging folder has to be gone as well, not just left unused.
        EXPECT_EQ(h.entries(), (std::vector<std::string>{"web-dist", "web-dist/.version", "web-dist/index.html"})) << name;
        EXPECT_EQ(read_file(h.base() / "web-dist" / "index.html"), "old") << name;
        EXPECT_FALSE(fs::exists(target)) << name;
        // A "../" member lands in the base folder if unpacked from a staging folder inside it, and
        // one level higher if unpacked in the base folder itself, so both places are checked.
        EXPECT_FALSE(fs::exists(h.base() / "escape.txt")) << name;
        EXPECT_FALSE(fs::exists(h.tmp / "escape.txt")) << name;
    }
}

TEST(WebHotfix, ARefusedBundlePrintsNothing) {
    // tar complains on stderr about both ("Removing leading `../'", "not in gzip format").
    const std::pair<std::string, std::string> cases[] = {
        {"parent member", make_bundle({{"sub/index.html", "x"}, {"escape.txt", "out"}}, {"index.html", "../escape.txt"},
                                      {"-P", "-C", "sub"})},
        {"not an archive", std::string("plain text, not gzip")},
    };
    for (const auto& [name, archive] : cases) {
        Hotfix h;
        Host host;
        host.offer("0.3.17-web.2", archive);
        WebHotfixApplyResult r;
        auto seen = testing::own_output_of([&] { r = h.apply(host); });
        EXPECT_EQ(r.reason, "extract_failed") << name;
        EXPECT_EQ(seen.err, "") << name;
        EXPECT_EQ(seen.out, "") << name;
    }
}

// A `tar` found first on PATH that lists through the real one but, asked to unpack, sleeps
// (its pid in `pid_file`) as a wedged tar would.
struct WedgedTar {
    TempDir bin;
    fs::path pid_file = bin / "pid";
    testing::ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};

    WedgedTar() {
        const auto script = bin.write("tar", "#!/bin/sh\n"
                                             "case \"$1\" in -x*) echo $$ > \"$0.pid.tmp\"; mv \"$0.pid.tmp\" " +
                                                 pid_file.string() + "; exec sleep 60;; esac\n"
                                                 "PATH=\"${PATH#*:}\" exec tar \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(pid_file))); }
};

TEST(WebHotfix, ATarThatOverrunsItsBoundIsKilledAndReaped) {
    WedgedTar tar;
    Hotfix h;
    Host host;
    h.tmp.write("hf/web-dist/index.html", "old");
    h.tmp.write("hf/web-dist/.version", "0.3.17-web.1");
    const std::string archive = site("new");
    host.offer("0.3.17-web.2", archive);
    auto bounds = Hotfix::quick();
    bounds.extract = std::chrono::milliseconds(300);
    auto r = h.apply(host, bounds);
    EXPECT_EQ(r.reason, "extract_failed");
    EXPECT_EQ(r.sha256, common::sha256_hex(archive));
    ASSERT_TRUE(fs::exists(tar.pid_file)) << "the wedged tar never ran";
    EXPECT_NE(::kill(tar.pid(), 0), 0) << "the tar still exists";
    EXPECT_TRUE(testing::zombie_children().empty());
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"web-dist", "web-dist/.version", "web-dist/index.html"}));
    EXPECT_EQ(read_file(h.base() / "web-dist" / "index.html"), "old");
}

// Listing and unpacking are background work: with a pool, every tar runs at the background
// threads' niceness, whichever thread the apply itself runs on.
TEST(WebHotfix, EveryTarOfAnApplyRunsAtBackgroundNiceness) {
    const std::string archive = site("new");  // made by the real tar
    TempDir bin;
    const fs::path niceness = bin / "niceness";
    testing::ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};
    // Each call notes its first argument and its niceness (field 19 of /proc/<pid>/stat).
    const auto script = bin.write("tar", "#!/bin/sh\n"
                                         "echo \"$1 $(cut -d' ' -f19 /proc/$$/stat)\" >> " +
                                             niceness.string() + "\n" +
                                             "PATH=\"${PATH#*:}\" exec tar \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.2", archive);
    // The gateway's pool, whose background threads run at nice 10 (or lower, under `nice -n 15`).
    auto pool = gateway::make_blocking_pool({.loops = 1, .waited_for = 1, .background = 1});
    auto r = testing::run_async(apply_web_hotfix(net::HttpClient(), host.peer.url() + "/latest.json", "0.3.17",
                                                 h.base(), Hotfix::quick(), pool));
    EXPECT_TRUE(r.updated) << r.reason;
    const auto nice = std::to_string(std::max(10, testing::own_nice()));
    EXPECT_EQ(read_file(niceness), "-tzf " + nice + "\n--numeric-owner " + nice + "\n-xzf " + nice + "\n");
}

TEST(WebHotfix, AnApplyWaitsForTheFoldersTurnWithinItsBound) {
    WedgedTar tar;
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.1", site("x"));
    const std::string url = host.peer.url() + "/latest.json";
    boost::asio::io_context io;
    auto run_until = [&io](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    std::optional<WebHotfixApplyResult> first, second;
    boost::asio::co_spawn(io, apply_web_hotfix(net::HttpClient(), url, "0.3.17", h.base(), Hotfix::quick()),
                          [&](std::exception_ptr, WebHotfixApplyResult r) { first = r; });
    ASSERT_TRUE(run_until([&] { return fs::exists(tar.pid_file); })) << "the first apply never reached tar";
    auto bounds = Hotfix::quick();
    bounds.turn = std::chrono::milliseconds(100);
    boost::asio::co_spawn(io, apply_web_hotfix(net::HttpClient(), url, "0.3.17", h.base(), bounds),
                          [&](std::exception_ptr, WebHotfixApplyResult r) { second = r; });
    ASSERT_TRUE(run_until([&] { return second.has_value(); }));
    EXPECT_EQ(common::to_json_text(hotfix_apply_json(*second)), R"({"updated":false,"reason":"extract_failed"})");
    EXPECT_FALSE(first) << "the second gave up while the first still held the folder";
    ::kill(tar.pid(), SIGKILL);
    ASSERT_TRUE(run_until([&] { return first.has_value(); }));
    EXPECT_EQ(first->reason, "extract_failed");
    EXPECT_EQ(host.peer.requests().size(), 2u) << "the second asked for nothing";
}

TEST(WebHotfix, AListingAboveItsBoundRefusesTheBundle) {
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.1", site("x"));
    auto bounds = Hotfix::quick();
    bounds.listing_bytes = 16;  // "index.html\nassets/\n..." is longer
    EXPECT_EQ(h.apply(host, bounds).reason, "extract_failed");
    EXPECT_FALSE(fs::exists(h.base() / "web-dist"));
    bounds.listing_bytes = 4096;
    EXPECT_EQ(h.apply(host, bounds).reason, "updated");
}

TEST(WebHotfix, ConcurrentAppliesRunOneAfterTheOther) {
    Hotfix h;
    Host host;
    host.offer("0.3.17-web.1", site("x"));
    // Both applies share one context run by this thread alone. They can interleave only where they
    // wait, and the result list needs no lock.
    boost::asio::io_context io;
    std::vector<std::string> reasons;
    for (int i = 0; i < 2; ++i) {
        boost::asio::co_spawn(io, apply_web_hotfix(net::HttpClient(), host.peer.url() + "/latest.json", "0.3.17", h.base()),
                              [&](std::exception_ptr e, WebHotfixApplyResult r) {
                                  ASSERT_FALSE(e);
                                  reasons.push_back(r.reason);
                              });
    }
    // Returns as soon as both are done, and after 20 seconds at the latest if one of them hangs.
    io.run_for(std::chrono::seconds(20));
    std::ranges::sort(reasons);
    // One of each is possible only if the second apply looks at the installed version after the
    // first has finished its swap. Which of them wins is open, hence the sort.
    EXPECT_EQ(reasons, (std::vector<std::string>{"already_synced", "updated"}));
}

TEST(WebHotfix, StatusReadsTheInstalledBundleFromDisk) {
    Hotfix h;
    // Nothing is installed yet, and a missing folder simply means no active bundle.
    EXPECT_FALSE(active_web_hotfix_dir(h.base(), "0.3.17"));
    h.tmp.write("hf/web-dist/index.html", "x");
    h.tmp.write("hf/web-dist/.version", " 0.3.17-web.2 \n");
    // The spaces and the newline around the stored version are ignored, and "0.3.17-web.2" counts
    // as newer than the plain 0.3.17.
    EXPECT_EQ(active_web_hotfix_dir(h.base(), "0.3.17"), h.base() / "web-dist");
    // Once the application reaches the bundle, the folder stays on disk but is no longer active.
    EXPECT_FALSE(active_web_hotfix_dir(h.base(), "0.3.18"));
    // No apply was recorded, so the last reason is null, yet the bundle is active because that
    // part is read from disk.
    EXPECT_EQ(h.status(), R"({"active":true,"active_version":"0.3.17-web.2","active_dir":")" +
                              (h.base() / "web-dist").string() +
                              R"(","last_reason":null,"last_error":null,"updated_at":0})");
    // Read directly because status() overwrites this field with 0. It is set even though nothing
    // was ever applied.
    EXPECT_GT(web_hotfix_status(*h.updater, "0.3.17").updated_at, 0u);
}

}  // namespace
}  // namespace ternivaldo::updater
