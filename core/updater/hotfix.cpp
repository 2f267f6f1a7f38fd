#include "core/updater/hotfix.hpp"

#include "core/updater/archive_listing.hpp"
#include "core/updater/bundle_swap.hpp"
#include "core/updater/file_steps.hpp"

#include "core/common/hash.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/common/thread_role.hpp"
#include "core/common/time.hpp"
#include "core/platform/process.hpp"
#include "core/updater/hashing_file.hpp"
#include "core/updater/manifest.hpp"
#include "core/updater/off_loop.hpp"
#include "core/updater/version.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace ternivaldo::updater {
namespace {

namespace fs = std::filesystem;

// A web bundle is a page's worth of static files; anything near this is not one.
constexpr std::size_t kBundleLimit = 512u << 20;
constexpr std::size_t kManifestLimit = 8u << 20;

// A bundle's version marker holds one version; a file larger than this is not one of ours.
constexpr std::size_t kVersionMarkerLimit = 4 * 1024;

// The version marker as text; absent when it cannot be read, is larger than the limit or is
// not UTF-8.
std::optional<std::string> read_version_marker(const fs::path& path) {
    common::check_may_block("version marker read");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kVersionMarkerLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kVersionMarkerLimit || !common::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool write_file(const fs::path& path, std::string_view bytes) {
    common::check_may_block("file write");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// Base folders with an apply in progress; a second apply on one waits its turn.
class BusyFolders {
public:
    bool try_take(const fs::path& base) {
        std::lock_guard lock(mutex_);
        // The normal form makes "a/./b" and "a/b" one key. insert reports false when the key is
        // already held, so test and claim are one step under the lock.
        return busy_.insert(base.lexically_normal()).second;
    }
    void give_back(const fs::path& base) {
        std::lock_guard lock(mutex_);
        busy_.erase(base.lexically_normal());
    }

private:
    std::mutex mutex_;
    std::set<fs::path> busy_;
};

BusyFolders& busy_folders() {
    // One set for the whole process, created on first use.
    static BusyFolders folders;
    return folders;
}

// Holds one base folder's turn; moving it hands the turn over.
class FolderTurn {
public:
    explicit FolderTurn(fs::path base) : base_(std::move(base)) {}
    // The exchange empties the source. Moving the optional alone would leave it engaged, and both
    // destructors would then give the turn back.
    FolderTurn(FolderTurn&& other) noexcept : base_(std::exchange(other.base_, std::nullopt)) {}
    FolderTurn& operator=(FolderTurn&&) = delete;
    ~FolderTurn() {
        if (base_) busy_folders().give_back(*base_);
    }

private:
    std::optional<fs::path> base_;
};

// Absent when the turn did not come within `bound`.
boost::asio::awaitable<std::optional<FolderTurn>> wait_for_turn(const fs::path& base, std::chrono::milliseconds bound) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!busy_folders().try_take(base)) {
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return FolderTurn(base);
}

// Only plain files and folders with names that stay below the staging folder, and no more
// than kUnpackedLimit in all, may be unpacked: a link or a "../" member could write anywhere
// the user can, and a small archive can unpack to fill the disk. A listing longer than the
// bound is no web app's and refuses the bundle. tar's complaints about a bad archive are
// not the user's to read: its stderr is dropped.
bool archive_members_are_safe(const fs::path& archive, const HotfixBounds& bounds) {
    auto names = platform::run_capture({.program = "tar", .args = {"-tzf", archive.string()}}, bounds.listing,
                                       bounds.listing_bytes);
    // Numeric owners: a crafted owner name with spaces would shift the size column.
    auto details = platform::run_capture({.program = "tar", .args = {"--numeric-owner", "-tvzf", archive.string()}},
                                         bounds.listing, bounds.listing_bytes);
    if (!names || !details || names->exit_code != 0 || details->exit_code != 0) return false;
    return archive_listing_is_safe(names->out, details->out);
}

// A tar that outlives `bound` is killed and reaped before the staging folder is touched again.
// It is started from a background pool thread, whose niceness a child inherits: unpacking yields
// the cores to answers and searches, as the listings before it do.
boost::asio::awaitable<bool> extract(const fs::path& archive, const fs::path& staging, std::chrono::milliseconds bound,
                                     common::BlockingPool* pool) {
    auto start = [&archive, &staging] {
        return platform::ChildProcess::spawn(
            {.program = "tar",
             .args = {"-xzf", archive.string(), "-C", staging.string(), "--no-same-owner", "--no-same-permissions"}});
    };
    auto child = co_await off_loop(pool, std::move(start));
    if (!child) co_return false;
    auto executor = co_await boost::asio::this_coro::executor;
    auto ended = co_await child->async_wait(executor, bound);
    if (ended && *ended) co_return **ended == 0;
    child->kill();
    const std::chrono::milliseconds reap_bound{10000};  // named: see the compiler note on temporaries
    (void)co_await child->async_wait(executor, reap_bound);
    co_return false;
}

boost::asio::awaitable<std::optional<std::string>> fetch(const net::HttpClient& client, std::string url,
                                                         std::chrono::milliseconds timeout, std::size_t limit,
                                                         bool& answered) {
    net::Request request{.method = "GET", .url = std::move(url), .timeout = timeout};
    auto response = co_await client.send(std::move(request));
    // Tells the two empty results apart: false means no 2xx answer came, true with no text means
    // the body could not be read.
    answered = response && response->status() >= 200 && response->status() <= 299;
    if (!answered) co_return std::nullopt;
    auto body = co_await response->read_all(limit);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

// After extraction: the staging folder becomes web-dist (see bundle_swap.hpp). Gives the
// apply's reason.
std::string swap_in(const fs::path& archive, const BundleFolders& folders, const std::string& version, bool extracted,
                    const std::function<void()>& swapped) {
    remove_all_quietly(archive);
    if (!extracted || !is_file(folders.staging / "index.html")) {
        remove_all_quietly(folders.staging);
        return "extract_failed";
    }
    if (!write_file(folders.staging / ".version", version)) {
        remove_all_quietly(folders.staging);
        return "version_write_failed";
    }
    // Told while the old bundle still lies beside the new one, before it is removed.
    const SwapSeams seams{.exchange = {}, .after = [&swapped](SwapStep step) {
                              if (swapped && step != SwapStep::old_moved_aside) swapped();
                          }};
    return swap_in_bundle(folders, seams);
}

WebHotfixApplyResult outcome(std::string reason) {
    WebHotfixApplyResult r;
    r.reason = std::move(reason);
    // Derived from the reason so the two can't disagree. The strings are also compared in
    // record_web_hotfix_outcome, so a renamed reason must change there too.
    r.updated = r.reason == "updated";
    return r;
}

boost::asio::awaitable<WebHotfixApplyResult> apply(const net::HttpClient& client, const std::string& manifest_url,
                                                   const std::string& app_version, const fs::path& base,
                                                   const HotfixBounds& bounds, common::BlockingPool* pool,
                                                   const std::function<void()>& swapped) {
    const std::string busting = manifest_url + (manifest_url.find('?') != std::string::npos ? "&" : "?") + "t=" +
                                std::to_string(common::now_unix_millis());
    bool answered = false;
    auto manifest_body = co_await fetch(client, busting, bounds.manifest, kManifestLimit, answered);
    if (!answered) co_return outcome("manifest_unreachable");
    if (!manifest_body) co_return outcome("manifest_invalid");
    auto manifest = parse_release_manifest(*manifest_body);
    if (!manifest) co_return outcome("manifest_invalid");
    if (!manifest->web_bundle) co_return outcome("no_web_bundle");
    const WebBundleAsset& bundle = *manifest->web_bundle;

    const std::string version(common::trim(bundle.version));
    const std::string url(common::trim(bundle.url));
    const std::string lowest = common::non_blank(bundle.min_app_version).value_or(app_version);
    // Every later outcome names the bundle it was about.
    auto about = [&](std::string reason) {
        WebHotfixApplyResult r = outcome(std::move(reason));
        r.web_version = version;
        r.min_app_version = lowest;
        return r;
    };
    if (version.empty() || url.empty()) {
        WebHotfixApplyResult r = outcome("incomplete_web_bundle");
        r.min_app_version = lowest;
        co_return r;
    }
    if (parse_version_triple(app_version) < parse_version_triple(lowest)) co_return about("requires_full_installer");
    if (!is_newer_bundle_version(app_version, version)) co_return about("already_bundled");

    const fs::path dist = base / "web-dist";
    const fs::path staging = base / "web-dist-staging";
    const fs::path archive = base / "web-dist-staging.tar.gz";
    const fs::path backup = base / "web-dist-backup";
    auto synced = [&dist, &version] {
        return common::trim(read_version_marker(dist / ".version").value_or("")) == version &&
               is_file(dist / "index.html");
    };
    if (co_await off_loop(pool, std::move(synced))) {
        auto r = about("already_synced");
        r.active_dir = dist.string();
        co_return r;
    }

    net::Request request{.method = "GET", .url = url, .timeout = bounds.bundle};  // named: see fetch
    auto response = co_await client.send(std::move(request));
    if (!response || response->status() < 200 || response->status() > 299) co_return about("download_failed");

    // The bundle goes straight to the archive file while it is hashed, never whole in memory.
    // Every argument of a co_await below is a named local (see the compiler note on temporaries).
    bool base_existed = true;
    auto make_base = [&base, &base_existed] {
        std::error_code made;
        base_existed = fs::is_directory(base, made);
        fs::create_directories(base, made);
        return !made;
    };
    const bool base_made = co_await off_loop(pool, std::move(make_base));
    // A bundle that is never unpacked leaves the folders as they were.
    auto drop_archive = [&]() -> boost::asio::awaitable<void> {
        auto remove = [&archive, &base, base_existed] {
            remove_all_quietly(archive);
            std::error_code ignored;
            if (!base_existed) fs::remove(base, ignored);  // only while empty
        };
        co_await off_loop(pool, std::move(remove));
    };
    if (!base_made) co_return about("io_write_failed");
    auto file = co_await HashingFile::create(pool, archive);
    if (!file) {
        co_await drop_archive();
        co_return about("io_write_failed");
    }
    auto pumped = co_await pump_body(*response, *file, kBundleLimit);
    auto closed = co_await file->close();
    if (!pumped || !closed) {
        co_await drop_archive();
        const bool disk = closed && pumped.error().kind == PumpFailure::Kind::write;
        co_return about(disk || !closed ? "io_write_failed" : "download_read_failed");
    }
    *response = net::Response();  // the connection goes back before the slow steps
    if (file->written() == 0) {
        co_await drop_archive();
        co_return about("download_read_failed");
    }

    const std::string digest = file->finish_hex();
    auto verified = [&](std::string reason) {
        WebHotfixApplyResult r = about(std::move(reason));
        r.sha256 = digest;
        return r;
    };
    // A bundle without a digest cannot be told apart from a tampered one.
    const auto expected = common::non_blank(bundle.sha256);
    if (!expected || !common::equals_ascii_ci(*expected, digest)) {
        co_await drop_archive();
        co_return verified("sha256_mismatch");
    }

    auto stage = [&] {
        remove_all_quietly(staging);
        std::error_code made;
        fs::create_directories(staging, made);
        return !made && archive_members_are_safe(archive, bounds);
    };
    const bool staged = co_await off_loop(pool, std::move(stage));
    const bool extracted = staged && co_await extract(archive, staging, bounds.extract, pool);
    auto swap = [&] {
        return swap_in(archive, {.dist = dist, .staging = staging, .backup = backup}, version, extracted, swapped);
    };
    auto r = verified(co_await off_loop(pool, std::move(swap)));
    if (r.updated) r.active_dir = dist.string();
    co_return r;
}
}  // namespace

// Fields without a value are left out, so the keys show how far the apply got: sha256 appears only
// once a bundle was fully downloaded.
nlohmann::ordered_json hotfix_apply_json(const WebHotfixApplyResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["updated"] = r.updated;
    out["reason"] = r.reason;
    if (r.web_version) out["web_version"] = *r.web_version;
    if (r.min_app_version) out["min_app_version"] = *r.min_app_version;
    if (r.active_dir) out["active_dir"] = *r.active_dir;
    if (r.sha256) out["sha256"] = *r.sha256;
    return out;
}

// Unlike the apply result, every key is present here.
nlohmann::ordered_json hotfix_status_json(const WebHotfixStatus& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["active"] = s.active;
    out["active_version"] = common::json_or_null(s.active_version);
    out["active_dir"] = common::json_or_null(s.active_dir);
    out["last_reason"] = common::json_or_null(s.last_reason);
    out["last_error"] = common::json_or_null(s.last_error);
    out["updated_at"] = s.updated_at;
    return out;
}

boost::asio::awaitable<WebHotfixApplyResult> apply_web_hotfix(net::HttpClient client, std::string manifest_url,
                                                              std::string app_version, std::filesystem::path base,
                                                              HotfixBounds bounds,
                                                              std::shared_ptr<common::BlockingPool> pool,
                                                              std::function<void()> swapped) {
    const auto turn = co_await wait_for_turn(base, bounds.turn);
    if (!turn) co_return outcome("extract_failed");
    co_return co_await apply(client, manifest_url, app_version, base, bounds, pool.get(), swapped);
}

void finish_interrupted_web_hotfix(const std::filesystem::path& base) { restore_interrupted_swap(bundle_folders(base)); }

void record_web_hotfix_outcome(UpdaterState& updater, const WebHotfixApplyResult& result) {
    // These three reasons mean there was nothing to do. Others, such as "requires_full_installer",
    // count as errors; a later good outcome clears last_error.
    const bool failure = !(result.updated || result.reason == "no_web_bundle" || result.reason == "already_bundled" ||
                           result.reason == "already_synced");
    const auto now = common::now_unix_millis();
    (void)updater.hotfix_state.with([&](WebHotfixState& state) {
        state.last_reason = result.reason;
        state.last_error = failure ? std::optional<std::string>(result.reason) : std::nullopt;
        state.updated_at = now;
    });
}

std::optional<std::filesystem::path> active_web_hotfix_dir(const std::filesystem::path& base,
                                                           std::string_view app_version) {
    const fs::path dist = base / "web-dist";
    if (!is_file(dist / "index.html")) return std::nullopt;
    auto version = read_version_marker(dist / ".version");
    if (!version || !is_newer_bundle_version(app_version, common::trim(*version))) return std::nullopt;
    return dist;
}

WebHotfixStatus web_hotfix_status(UpdaterState& updater, std::string_view app_version) {
    WebHotfixStatus status;
    if (auto dir = active_web_hotfix_dir(updater.hotfix_base_dir, app_version)) {
        status.active = true;
        status.active_dir = dir->string();
        if (auto text = read_version_marker(*dir / ".version")) status.active_version = common::non_blank(*text);
    }
    auto last = updater.hotfix_state.with([](const WebHotfixState& state) { return state; });
    if (last) {
        status.last_reason = last->last_reason;
        status.last_error = last->last_error;
        status.updated_at = last->updated_at;
    } else {
        status.updated_at = common::now_unix_millis();
    }
    return status;
}

}  // namespace ternivaldo::updater
