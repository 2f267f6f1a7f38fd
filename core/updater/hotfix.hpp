// The web hot-fix: install the manifest's web bundle (a .tar.gz of the web app) into
// <base>/web-dist without a full installer, keeping the previous folder until the swap worked.
// Every outcome is one reason code; nothing is raised.
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/net/http_client.hpp"
#include "core/updater/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

struct HotfixTimeouts {
    std::chrono::milliseconds manifest{8000};
    std::chrono::milliseconds bundle{30000};
};

// Applies on one base folder run one after the other; a second waits for the first. File
// writes, hashing and the archive listing run on `pool` (in place without one).
boost::asio::awaitable<WebHotfixApplyResult> apply_web_hotfix(net::HttpClient client, std::string manifest_url,
                                                              std::string app_version, std::filesystem::path base,
                                                              HotfixTimeouts timeouts = {},
                                                              std::shared_ptr<common::BlockingPool> pool = nullptr);

// Notes an apply's outcome as the last one; a broken lock records nothing.
void record_web_hotfix_outcome(UpdaterState& updater, const WebHotfixApplyResult& result);

// <base>/web-dist when it holds an index.html and a bundle newer than the application.
std::optional<std::filesystem::path> active_web_hotfix_dir(const std::filesystem::path& base,
                                                           std::string_view app_version);

WebHotfixStatus web_hotfix_status(UpdaterState& updater, std::string_view app_version);

}  // namespace ternivaldo::updater
