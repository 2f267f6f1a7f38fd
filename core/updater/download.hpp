// The installer download: checked and published at once, then streamed in the background into
// "<name>.part" while it is hashed, verified against the expected digest and renamed into place.
#pragma once
#include "core/common/json_reader.hpp"
#include "core/net/http_client.hpp"
#include "core/updater/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::updater {

struct DownloadUpdateRequest {
    std::string url{};
    std::optional<std::string> expected_sha256{};  // also read from the key "sha256"
    std::optional<std::string> version{};
    std::optional<std::string> filename{};
};

extern const common::RecordSpec<DownloadUpdateRequest> kDownloadUpdateRequest;

inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Everything one download task needs, fixed when it starts.
struct DownloadJob {
    std::string url;
    std::optional<std::string> version;
    std::string filename;
    std::filesystem::path part_path;
    std::filesystem::path final_path;
    std::string expected_sha256;  // lower-case hex
};

// Refuses a bad URL or a missing digest; answers the running state while a download is
// downloading or verifying; otherwise publishes "downloading" and starts the task on
// `executor` without waiting for it. Test and publication are one step under the state's lock.
std::expected<DownloadState, std::string> start_update_download(UpdaterStateHandle updater, net::HttpClient client,
                                                                DownloadUpdateRequest request,
                                                                boost::asio::any_io_executor executor);

// Ends a running download task (its part file removed) and waits up to `bound` for it to
// end; true when none runs any more. For shutdown; never from the task's own executor.
bool stop_update_download(UpdaterState& updater, std::chrono::milliseconds bound);

// The end of a download task that an exception escaped: the text becomes the download's
// error, unless the state has moved on from the running download, and one line goes to
// standard error. The next start is accepted again.
void publish_escaped_download_failure(UpdaterState& updater, const DownloadJob& job, std::exception_ptr escaped);

// The task itself; its only outputs are the file and the states it publishes.
boost::asio::awaitable<void> run_update_download(net::HttpClient client, UpdaterStateHandle updater, DownloadJob job);

// Every "/", "\" and ":" becomes "-", so a name always stays inside the download folder.
std::string sanitize_file_name(std::string_view name);

// The file name a download is stored under: the request's, else the URL's last segment.
std::string download_file_name(std::string_view url, const std::optional<std::string>& requested);

// Progress while downloading: 0 without an announced length, never above 99.
std::uint64_t download_percent(std::uint64_t received, std::uint64_t announced);

}  // namespace ternivaldo::updater
