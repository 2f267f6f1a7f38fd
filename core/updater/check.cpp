/*
 * Fetches a JSON release manifest over HTTP, weighs its version against the running one and
 * renders the answer as JSON text. run_update_check drives the work: fetch_and_answer sends the
 * request, then ends either in failed_check or, once the manifest is parsed, in
 * update_check_answer. The updater handle serves only for the download state, which is added last
 * so that failed answers carry it too.
 */
#include "core/updater/check.hpp"

#include "core/common/body_work.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/large_bodies.hpp"
#include "core/common/text.hpp"
#include "core/net/reason_phrases.hpp"
#include "core/updater/version.hpp"

#include <boost/url/parse.hpp>

namespace ternivaldo::updater {
namespace {

// Larger than any manifest the host publishes; a runaway body is an unreadable one.
constexpr std::size_t kManifestLimit = 8 << 20;

bool sendable_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
    const auto scheme = parsed->scheme();
    return common::equals_ascii_ci(scheme, "http") || common::equals_ascii_ci(scheme, "https");
}

// `ok` keeps its default of false and the release fields stay empty, so update_check_json writes
// those as null.
UpdateCheckResponse failed_check(std::string_view current_version, std::string error) {
    UpdateCheckResponse out;
    out.current_version = current_version;
    out.error = std::move(error);
    return out;
}

// The reference parameters live in run_update_check's frame, which stays suspended until this
// ends; a detached start would leave them dangling.
boost::asio::awaitable<UpdateCheckResponse> fetch_and_answer(const net::HttpClient& client, const std::string& url,
                                                             const std::string& current_version,
                                                             std::chrono::milliseconds timeout,
                                                             common::BlockingPool* pool) {
    common::LargeBodyMark mark;
    // A named request: g++ 12 destroys a braced temporary argument of co_await twice.
    net::Request request{.method = "GET", .url = url, .timeout = timeout};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return failed_check(current_version, request_failure_text(url, response.error()));
    if (response->status() < 200 || response->status() > 299) {
        co_return failed_check(current_version, "HTTP " + std::to_string(response->status()) + " " +
                                                    std::string(net::reason_phrase_or_unknown(response->status())));
    }
    // The limit is 8,388,608 bytes.
    auto body = co_await response->read_all(kManifestLimit);
    // Why the body was refused is not reported, only that it could not be decoded.
    if (!body) co_return failed_check(current_version, "invalid manifest json: error decoding response body");
    mark.holds(body->size());
    // Taken before the next line moves the body away.
    const std::size_t bytes = body->size();
    // The step owns the text, because the parse may run on a pool thread.
    auto read = [body = std::move(*body)] { return parse_release_manifest(body); };
    auto manifest = co_await common::work_on_body(pool, bytes, std::move(read));
    if (!manifest) co_return failed_check(current_version, "invalid manifest json: error decoding response body");
    co_return update_check_answer(*manifest, current_version);
}

}  // namespace

std::string request_failure_text(std::string_view url, const net::HttpError& error) {
    if (!sendable_url(url)) return "builder error: " + error.message;
    return "error sending request for url (" + std::string(url) + "): " + error.message;
}

// `ok` says that the manifest was read, not that an update exists.
UpdateCheckResponse update_check_answer(const ReleaseManifest& manifest, std::string_view current_version) {
    UpdateCheckResponse out;
    out.ok = true;
    out.current_version = current_version;
    const PlatformAsset* asset = windows_asset(manifest);
    // The asset's own version wins over the manifest's, for display and comparison alike: with
    // 2.0.0 in the manifest and 1.9.0 on the asset, 1.9.0 is compared with the current version.
    out.latest_version = asset && asset->version ? *asset->version : manifest.version;
    out.update_available = is_newer_version(current_version, *out.latest_version);
    // Without an asset the URL, digest and size stay empty, even when update_available is true.
    if (asset) {
        out.download_url = asset->url;
        out.sha256 = asset->sha256;
        out.size = asset->size;
    }
    out.release_date = manifest.release_date;
    out.notes = manifest.notes;
    out.web_bundle = manifest.web_bundle;
    return out;
}

std::string update_check_json(const UpdateCheckResponse& r) {
    // ordered_json keeps insertion order, so the order of the statements below is the key order of
    // the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = r.ok;
    out["current_version"] = r.current_version;
    out["latest_version"] = common::json_or_null(r.latest_version);
    out["update_available"] = r.update_available;
    out["download_url"] = common::json_or_null(r.download_url);
    out["sha256"] = common::json_or_null(r.sha256);
    out["size"] = common::json_or_null(r.size);
    out["release_date"] = common::json_or_null(r.release_date);
    out["notes"] = common::json_or_null(r.notes);
    out["error"] = common::json_or_null(r.error);
    if (r.web_bundle) out["web_bundle"] = web_bundle_json(*r.web_bundle);
    if (r.download_state) out["download_state"] = download_state_json(*r.download_state);
    return common::to_json_text(out);
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions, whatever the caller does with its own strings.
boost::asio::awaitable<UpdateCheckResponse> run_update_check(net::HttpClient client, std::string manifest_url,
                                                             std::string current_version, UpdaterStateHandle updater,
                                                             std::chrono::milliseconds timeout,
                                                             common::BlockingPool* pool) {
    UpdateCheckResponse out = co_await fetch_and_answer(client, manifest_url, current_version, timeout, pool);
    // Read after the fetch, so it shows the download as it stands when the answer is given, not
    // when the request was sent.
    out.download_state = download_state_snapshot(*updater);
    co_return out;
}

}  // namespace ternivaldo::updater
