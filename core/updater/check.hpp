// The update check: fetch the release manifest once and tell the page whether a newer
// installer exists. It only reports; every failure is an answer with `ok` false.
#pragma once
#include "core/net/http_client.hpp"
#include "core/updater/manifest.hpp"
#include "core/updater/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::updater {

inline constexpr std::chrono::seconds kManifestCheckTimeout{6};

struct UpdateCheckResponse {
    bool ok = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    std::optional<std::string> release_date;
    std::optional<std::string> notes;
    std::optional<std::string> error;
    std::optional<WebBundleAsset> web_bundle;
    std::optional<DownloadState> download_state;
};

// Compact, keys in declared order; `web_bundle` and `download_state` left out when absent.
std::string update_check_json(const UpdateCheckResponse& response);

// The answer for a manifest that was read; `download_state` is left for the caller.
UpdateCheckResponse update_check_answer(const ReleaseManifest& manifest, std::string_view current_version);

// The client is the caller's; the check only sets the request's time-out (shortened by tests).
// A large manifest is read on `pool` (see common/body_work.hpp).
boost::asio::awaitable<UpdateCheckResponse> run_update_check(
    net::HttpClient client, std::string manifest_url, std::string current_version, UpdaterStateHandle updater,
    std::chrono::milliseconds timeout = kManifestCheckTimeout, common::BlockingPool* pool = nullptr);

// The client's description of a request that got no answer, in the form callers show:
// "builder error: ..." for a URL that cannot be sent, else "error sending request for url (...)".
std::string request_failure_text(std::string_view url, const net::HttpError& error);

}  // namespace ternivaldo::updater
