#include "core/updater/download.hpp"

#include "core/common/hash.hpp"
#include "core/common/io_loop.hpp"
#include "core/common/text.hpp"
#include "core/common/thread_role.hpp"
#include "core/common/time.hpp"
#include "core/net/reason_phrases.hpp"
#include "core/net/url.hpp"

#include "core/updater/hashing_file.hpp"
#include "core/updater/off_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

namespace ternivaldo::updater {
namespace {

using common::field;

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

    // The "downloading" state the progress publisher fills in.
    DownloadState downloading(std::uint64_t announced) const {
        DownloadState next = base();
        next.status = UpdateStatus::downloading;
        next.total_bytes = announced;
        next.file_path = job_.final_path.string();
        return next;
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

// Bytes written so far, shared by the task and its publisher; the task closes it before it
// publishes a final state, so no progress can land after one.
struct ProgressBoard {
    std::mutex mutex;
    std::uint64_t written = 0;
    std::uint64_t published = 0;
    bool open = true;

    void note(std::uint64_t count) {
        std::lock_guard lock(mutex);
        written = count;
    }
};

struct ProgressClosing {
    ProgressBoard& board;
    void close() {
        std::lock_guard lock(board.mutex);
        board.open = false;
    }
    ~ProgressClosing() { close(); }
};

// Publishes the byte count every 250 ms while it changes, so bytes that arrived before a long
// pause are seen during the pause; never more often, so the polling page and the lock are not
// flooded by small chunks. Ends at the first tick after the task closed the board.
boost::asio::awaitable<void> publish_progress(std::shared_ptr<ProgressBoard> board, UpdaterStateHandle updater,
                                              DownloadState shown) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kProgressInterval);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::lock_guard lock(board->mutex);
        if (!board->open || ec) co_return;
        if (board->written == board->published) continue;
        board->published = board->written;
        shown.downloaded_bytes = board->written;
        shown.percent = download_percent(board->written, shown.total_bytes);
        store_download_state(*updater, shown);
    }
}

// Part files named by a download in progress; one left by a download that never ended (the
// program was killed) is removed by the next start. Only names this updater wrote are taken.
constexpr std::string_view kPartLedger = ".ternivaldo-download-part";

void mark_part_file(const std::filesystem::path& dir, const std::string& ours) {
    common::check_may_block("part file ledger write");
    std::ifstream in(dir / kPartLedger, std::ios::binary);
    std::string stale;
    if (in && std::getline(in, stale) && stale != ours && stale.ends_with(".part") &&
        stale.find('/') == std::string::npos) {
        std::error_code ignored;
        std::filesystem::remove(dir / stale, ignored);
    }
    in.close();
    std::ofstream out(dir / kPartLedger, std::ios::binary | std::ios::trunc);
    out << ours << '\n';
}

void forget_part_file(const std::filesystem::path& dir) {
    common::check_may_block("part file ledger removal");
    std::error_code ignored;
    std::filesystem::remove(dir / kPartLedger, ignored);
}

class PartFileGuard {
public:
    PartFileGuard(const DownloadJob& job, common::BlockingPool* pool)
        : part_(job.part_path), dir_(job.part_path.parent_path()), pool_(pool) {}
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    // A task ended before its removal ran (cancelled at a stop) is unwound on its loop: the
    // removal goes to the pool, counted, so a stop waits for it.
    ~PartFileGuard() {
        if (!armed_) return;
        if (pool_) pool_->post_job([part = part_, dir = dir_] { remove_now(part, dir); }, common::Urgency::background);
        else remove_now(part_, dir_);
    }

    // Stays armed until the removal is done: a task ended during it still removes the file.
    boost::asio::awaitable<void> remove() {
        if (!armed_) co_return;
        auto remove = [part = part_, dir = dir_] { remove_now(part, dir); };
        co_await off_loop(pool_, std::move(remove));
        armed_ = false;
    }
    boost::asio::awaitable<void> keep() {
        armed_ = false;
        auto forget = [dir = dir_] { forget_part_file(dir); };
        co_await off_loop(pool_, std::move(forget));
    }

private:
    static void remove_now(const std::filesystem::path& part, const std::filesystem::path& dir) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        forget_part_file(dir);
    }

    std::filesystem::path part_;
    std::filesystem::path dir_;
    common::BlockingPool* pool_;
    bool armed_ = true;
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
        const auto byte = static_cast<unsigned char>(ch);
        // A control character (NUL above all) would name another file than the one shown.
        if (ch == '/' || ch == '\\' || ch == ':' || byte < 0x20 || byte == 0x7f) ch = '-';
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
    // Anything else could never match a digest, and the download would only fail at its end.
    if (expected->size() != 64 || !std::ranges::all_of(*expected, [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; })) {
        return std::unexpected("invalid download request: expected_sha256 must be 64 hexadecimal digits");
    }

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

    // The task can be ended from outside: a cancellation emitted on its own executor.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto id = std::make_shared<int>();
    {
        std::lock_guard lock(updater->task_mutex);
        updater->task = UpdaterState::RunningTask{id, [executor, signal] {
            boost::asio::post(executor, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        }};
    }
    // An exception that escaped the task is its error: published with its text, so the state
    // never stays "downloading" and the next start is accepted.
    auto ended = [updater, id, signal, shown = job](std::exception_ptr escaped) {
        std::lock_guard lock(updater->task_mutex);
        const bool current = updater->task && updater->task->id == id;
        if (escaped && current) publish_escaped_download_failure(*updater, shown, escaped);
        if (current) updater->task.reset();
        updater->task_ended.notify_all();
    };
    auto task = run_update_download(std::move(client), updater, std::move(job));
    boost::asio::co_spawn(executor, std::move(task), boost::asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
    return fresh;
}

namespace {

struct Failed {
    std::string message;
    std::uint64_t total = 0;
};

// The body into the part file, checked and renamed into place; gives the digest. Every
// failure from the part file's creation on comes back to one place in the task.
boost::asio::awaitable<std::expected<std::string, Failed>> fetch_verified(net::Response& response, const DownloadJob& job,
                                                                          common::BlockingPool* pool, Publisher& publish,
                                                                          ProgressBoard& progress,
                                                                          ProgressClosing& closing,
                                                                          std::uint64_t& received) {
    const std::uint64_t announced = response.content_length().value_or(0);
    auto file = co_await HashingFile::create(pool, job.part_path);
    if (!file) co_return std::unexpected(Failed{"failed to create part file: " + file.error(), announced});

    const std::function<void(std::uint64_t)> count = [&](std::uint64_t written) {
        received = written;
        progress.note(written);
    };
    auto pumped = co_await pump_body(response, *file, UINT64_MAX, count);
    if (!pumped) {
        const PumpFailure& failure = pumped.error();
        if (failure.kind == PumpFailure::Kind::write) co_return std::unexpected(Failed{"disk write error: " + failure.message, announced});
        // A body cut short ends the same whether curl noticed the missing bytes or not; a stall
        // or another failure keeps the client's own description.
        if (!failure.timed_out && announced != 0 && received < announced) {
            co_return std::unexpected(Failed{"incomplete installer download", announced});
        }
        co_return std::unexpected(Failed{"download stream interrupted: " + failure.message, announced});
    }
    if (auto closed = co_await file->close(); !closed) co_return std::unexpected(Failed{"flush error: " + closed.error(), announced});

    if (announced != 0 && received < announced) co_return std::unexpected(Failed{"incomplete installer download", announced});
    const std::uint64_t total = std::max(received, announced);
    closing.close();
    publish.progress(UpdateStatus::verifying, received, total, 99);

    std::string digest = file->finish_hex();
    if (digest != job.expected_sha256) {
        co_return std::unexpected(Failed{"sha256 mismatch: expected " + job.expected_sha256 + ", got " + digest, total});
    }
    // rename() replaces an older installer in one step: there is never a moment without a file.
    auto rename = [&job] {
        common::check_may_block("installer rename");
        std::error_code ec;
        std::filesystem::rename(job.part_path, job.final_path, ec);
        return ec;
    };
    if (auto renamed = co_await off_loop(pool, std::move(rename))) {
        co_return std::unexpected(Failed{"failed to finalize installer file: " + renamed.message(), total});
    }
    co_return digest;
}

}  // namespace

void publish_escaped_download_failure(UpdaterState& updater, const DownloadJob& job, std::exception_ptr escaped) {
    common::report_escaped("update download", escaped);
    DownloadState failed;
    failed.status = UpdateStatus::error;
    failed.version = job.version;
    failed.filename = job.filename;
    failed.error = "download failed: " + common::escaped_text(escaped);
    (void)store_download_state_if(updater, [](const DownloadState& now) { return is_running(now.status); },
                                  std::move(failed));
}

bool stop_update_download(UpdaterState& updater, std::chrono::milliseconds bound) {
    std::unique_lock lock(updater.task_mutex);
    if (!updater.task) return true;
    updater.task->cancel();
    return updater.task_ended.wait_for(lock, bound, [&] { return !updater.task; });
}

boost::asio::awaitable<void> run_update_download(net::HttpClient client, UpdaterStateHandle updater, DownloadJob job) {
    Publisher publish(*updater, job);
    common::BlockingPool* pool = updater->blocking.get();
    // Off the loop; a folder that cannot be made shows when the part file cannot be created.
    auto make_folder = [dir = updater->download_dir] {
        common::check_may_block("download folder creation");
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
    };
    co_await off_loop(pool, std::move(make_folder));
    net::Request request{.method = "GET", .url = job.url, .stall_window = updater->stall_window};  // named: see the update check
    auto response = co_await client.send(std::move(request));
    if (!response) co_return publish.failure("network error: " + response.error().message, 0, 0);
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
        co_return publish.failure("download failed with HTTP " + std::to_string(status) + " " +
                                      std::string(net::reason_phrase_or_unknown(status)),
                                  0, 0);
    }

    // From here on the part file is removed on every way out, the task's frame being
    // destroyed at shutdown included, unless it became the installer.
    PartFileGuard part(job, pool);
    auto mark = [dir = updater->download_dir, name = job.filename + ".part"] { mark_part_file(dir, name); };
    co_await off_loop(pool, std::move(mark));

    auto progress = std::make_shared<ProgressBoard>();
    auto publisher = publish_progress(progress, updater, publish.downloading(response->content_length().value_or(0)));
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(publisher),
                          common::ReportEscaped{"download progress"});
    ProgressClosing closing{*progress};

    std::uint64_t received = 0;
    auto verified = co_await fetch_verified(*response, job, pool, publish, *progress, closing, received);
    if (!verified) {
        closing.close();
        co_await part.remove();
        co_return publish.failure(std::move(verified.error().message), received, verified.error().total);
    }
    co_await part.keep();
    const std::uint64_t total = std::max(received, response->content_length().value_or(0));
    publish.progress(UpdateStatus::ready, received, total, 100, std::move(*verified));
}

}  // namespace ternivaldo::updater
