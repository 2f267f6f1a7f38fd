// The web hot-fix: install the manifest's web bundle (a .tar.gz of the web app) into
// <base>/web-dist without a full installer, keeping the previous folder until the swap worked.
// Every outcome is one reason code; nothing is raised.
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/net/http_client.hpp"
#include "core/updater/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::updater {

struct WebHotfixApplyResult {
    bool updated = false;
    std::string reason;
    std::optional<std::string> web_version;
    std::optional<std::string> min_app_version;
    std::optional<std::string> active_dir;
    std::optional<std::string> sha256;
};

struct WebHotfixStatus {
    bool active = false;
    std::optional<std::string> active_version;
    std::optional<std::string> active_dir;
    std::optional<std::string> last_reason;
    std::optional<std::string> last_error;
    std::uint64_t updated_at = 0;
};

// Compact; the four optional keys only when present.
nlohmann::ordered_json hotfix_apply_json(const WebHotfixApplyResult& result);
// Compact; all six keys, absent values as null.
nlohmann::ordered_json hotfix_status_json(const WebHotfixStatus& status);

// What one apply may wait for and read. Listing a bundle and unpacking it are quick; their
// bounds only keep a wedged tar from holding the request, or the folder, for ever.
struct HotfixBounds {
    std::chrono::milliseconds manifest{8000};
    std::chrono::milliseconds bundle{30000};
    std::chrono::milliseconds turn{120000};     // for an apply on the same folder to finish
    std::chrono::milliseconds listing{120000};  // each of the two member listings
    std::chrono::milliseconds extract{120000};
    std::size_t listing_bytes = 16u << 20;      // a web app lists in far less
};

// Applies on one base folder run one after the other; a second waits for the first, and one
// whose turn does not come within the bound ends in "extract_failed" without touching the
// folder. File writes, hashing and the archive listing run on `pool` (in place without one).
// `swapped` runs there too when the new bundle replaces one: once it is web-dist, before the old
// one is removed.
boost::asio::awaitable<WebHotfixApplyResult> apply_web_hotfix(net::HttpClient client, std::string manifest_url,
                                                              std::string app_version, std::filesystem::path base,
                                                              HotfixBounds bounds = {},
                                                              std::shared_ptr<common::BlockingPool> pool = nullptr,
                                                              std::function<void()> swapped = {});

// At start: a bundle swap that a kill interrupted leaves web-dist whole again.
void finish_interrupted_web_hotfix(const std::filesystem::path& base);

// Notes an apply's outcome as the last one; a broken lock records nothing.
void record_web_hotfix_outcome(UpdaterState& updater, const WebHotfixApplyResult& result);

// <base>/web-dist when it holds an index.html and a bundle newer than the application.
std::optional<std::filesystem::path> active_web_hotfix_dir(const std::filesystem::path& base,
                                                           std::string_view app_version);

WebHotfixStatus web_hotfix_status(UpdaterState& updater, std::string_view app_version);

}  // namespace ternivaldo::updater
