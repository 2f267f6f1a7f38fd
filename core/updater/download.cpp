#include "core/updater/download.hpp"

#include "core/common/hash.hpp"
#include "core/common/text.hpp"
#include "core/common/time.hpp"
#include "core/net/reason_phrases.hpp"
#include "core/net/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace ternivaldo::updater {
namespace {

using common::field;

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds every published state from the start's fixed fields.
class Publisher {
public:
    Publisher(UpdaterState& updater, const DownloadJob& job) : updater_(updater), job_(job) {}

    void progress(UpdateStatus status, std::uint64_t received, std::uint64_t total, std::uint64_t percent,
                  std::optional<std::string> sha256 = std::nullopt) {
        DownloadState next = base();
        next.status = status;
        next.downloaded_bytes = received;
        next.total_bytes = total;
        next.percent = percent;
        next.file_path = job_.final_path.string();
        next.sha256 = std::move(sha256);
        store_download_state(updater_, std::move(next));
    }

    void failure(std::string message, std::uint64_t received, std::uint64_t total) {
        DownloadState next = base();
        next.status = UpdateStatus::error;
        next.downloaded_bytes = received;
        next.total_bytes = total;
        next.error = std::move(message);
        store_download_state(updater_, std::move(next));
    }

private:
    DownloadState base() const {
        DownloadState s;
        s.version = job_.version;
        s.filename = job_.filename;
        return s;
    }

    UpdaterState& updater_;
    const DownloadJob& job_;
};

bool is_running(UpdateStatus status) {
    return status == UpdateStatus::downloading || status == UpdateStatus::verifying;
}

}  // namespace

const common::RecordSpec<DownloadUpdateRequest> kDownloadUpdateRequest{
    "DownloadUpdateRequest",
    {
        field("url", &DownloadUpdateRequest::url),
        field("expected_sha256", &DownloadUpdateRequest::expected_sha256).aliases({"sha256"}),
        field("version", &DownloadUpdateRequest::version),
        field("filename", &DownloadUpdateRequest::filename),
    }};

std::string sanitize_file_name(std::string_view name) {
    std::string out(name);
    for (char& ch : out) {
        if (ch == '/' || ch == '\\' || ch == ':') ch = '-';
    }
    return out;
}

std::string download_file_name(std::string_view url, const std::optional<std::string>& requested) {
    if (auto name = common::non_blank(requested)) return sanitize_file_name(*name);
    std::string_view path = url.substr(0, url.find('?'));
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    std::string name = sanitize_file_name(path);
    return name.empty() ? "Ternivaldo-Update" : name;
}

std::uint64_t download_percent(std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) return 0;
    // In 128 bits so that a huge count cannot overflow the product.
    const auto percent = static_cast<unsigned __int128>(received) * 100 / announced;
    return percent > 99 ? 99 : static_cast<std::uint64_t>(percent);
}

std::expected<DownloadState, std::string> start_update_download(UpdaterStateHandle updater, net::HttpClient client,
                                                                DownloadUpdateRequest request,
                                                                boost::asio::any_io_executor executor) {
    const std::string url(common::trim(request.url));
    if (!net::has_http_scheme(url)) return std::unexpected("invalid download url: must start with http:// or https://");
    // An installer is run with the user's rights, so it must be one the release named.
    auto expected = common::non_blank(request.expected_sha256);
    if (!expected) return std::unexpected("invalid download request: expected_sha256 is required");

    DownloadJob job;
    job.url = url;
    job.version = std::move(request.version);
    job.filename = download_file_name(url, request.filename);
    job.final_path = updater->download_dir / job.filename;
    job.part_path = updater->download_dir / (job.filename + ".part");
    job.expected_sha256 = common::ascii_lower(*expected);

    DownloadState fresh;
    fresh.status = UpdateStatus::downloading;
    fresh.version = job.version;
    fresh.file_path = job.final_path.string();
    fresh.filename = job.filename;
    fresh.updated_at = common::now_unix_millis();

    // Test and publication under one lock, so two starts can never both begin a task.
    auto decided = updater->download_state.with([&](DownloadState& current) -> std::optional<DownloadState> {
        if (is_running(current.status)) return current;
        current = fresh;
        return std::nullopt;
    });
    if (decided && *decided) return std::move(**decided);

    std::error_code ignored;
    std::filesystem::create_directories(updater->download_dir, ignored);
    boost::asio::co_spawn(executor, run_update_download(std::move(client), std::move(updater), std::move(job)),
                          boost::asio::detached);
    return fresh;
}

boost::asio::awaitable<void> run_update_download(net::HttpClient client, UpdaterStateHandle updater, DownloadJob job) {
    Publisher publish(*updater, job);
    net::Request request{.method = "GET", .url = job.url};  // named: see the update check
    auto response = co_await client.send(std::move(request));
    if (!response) co_return publish.failure("network error: " + response.error().message, 0, 0);
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
        co_return publish.failure("download failed with HTTP " + std::to_string(status) + " " +
                                      std::string(net::reason_phrase_or_unknown(status)),
                                  0, 0);
    }
    const std::uint64_t announced = response->content_length().value_or(0);

    File file(std::fopen(job.part_path.c_str(), "wbe"));  // "e": not inherited by children
    if (!file) co_return publish.failure("failed to create part file: " + errno_text(), 0, announced);

    std::uint64_t received = 0;
    auto fail = [&](std::string message, std::uint64_t total) {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(job.part_path, ignored);
        publish.failure(std::move(message), received, total);
    };

    common::Sha256 hasher;
    auto last_publication = std::chrono::steady_clock::now();
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return fail("download stream interrupted: " + chunk.error().message, announced);
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            co_return fail("disk write error: " + errno_text(), announced);
        }
        hasher.update(bytes);
        received += bytes.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_publication >= kProgressInterval) {
            publish.progress(UpdateStatus::downloading, received, announced, download_percent(received, announced));
            last_publication = now;
        }
    }
    if (std::fflush(file.get()) != 0) co_return fail("flush error: " + errno_text(), announced);
    const bool closed = std::fclose(file.release()) == 0;
    if (!closed) co_return fail("flush error: " + errno_text(), announced);

    if (announced != 0 && received < announced) co_return fail("incomplete installer download", announced);
    const std::uint64_t total = std::max(received, announced);
    publish.progress(UpdateStatus::verifying, received, total, 99);

    const std::string digest = hasher.finish_hex();
    if (digest != job.expected_sha256) {
        co_return fail("sha256 mismatch: expected " + job.expected_sha256 + ", got " + digest, total);
    }
    // rename() replaces an older installer in one step: there is never a moment without a file.
    std::error_code renamed;
    std::filesystem::rename(job.part_path, job.final_path, renamed);
    if (renamed) co_return fail("failed to finalize installer file: " + renamed.message(), total);
    publish.progress(UpdateStatus::ready, received, total, 100, digest);
}

}  // namespace ternivaldo::updater
