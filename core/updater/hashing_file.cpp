/*
 * Writes a response body to disk while computing its SHA-256, with the blocking file calls handed
 * to off_loop. pump_body gathers chunks into batches and gives each to HashingFile::append, which
 * writes it and then hashes it. No lock guards the file or the hasher, so the steps must be
 * awaited one after another: create, the appends, close, then finish_hex.
 */
#include "core/updater/hashing_file.hpp"

#include "core/common/hash.hpp"
#include "core/common/thread_role.hpp"
#include "core/updater/off_loop.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ternivaldo::updater {
namespace {

// Writes are gathered up to this size while the network is ahead of the disk.
constexpr std::size_t kBatch = 1u << 20;

// Call it straight after the failing call, before another one can change errno.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

// Each queued step holds a reference too, so the file and hasher outlive a coroutine destroyed in
// mid-step. The last holder closes a file that close() has not already taken.
struct HashingFile::Shared {
    std::FILE* file = nullptr;
    common::Sha256 hasher;
    ~Shared() {
        if (file) std::fclose(file);
    }
};

boost::asio::awaitable<std::expected<HashingFile, std::string>> HashingFile::create(common::BlockingPool* pool,
                                                                                    std::filesystem::path path) {
    auto shared = std::make_shared<Shared>();
    // Every argument of a co_await below is a named local (see the compiler note on temporaries).
    auto open = [shared, path = std::move(path)]() -> std::expected<void, std::string> {
        common::check_may_block("hashing file open");
        // Truncates a file already at this path.
        shared->file = std::fopen(path.c_str(), "wbe");  // "e": not inherited by children
        if (!shared->file) return std::unexpected(errno_text());
        return {};
    };
    auto opened = co_await off_loop(pool, std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    co_return HashingFile(pool, std::move(shared));
}

boost::asio::awaitable<std::expected<void, std::string>> HashingFile::append(std::string bytes) {
    const std::size_t size = bytes.size();
    auto write = [shared = shared_, bytes = std::move(bytes)]() -> std::expected<void, std::string> {
        common::check_may_block("hashing file write");
        if (!shared->file) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor).message());
        // After a short write some of these bytes may be on disk, yet they are neither hashed nor
        // counted.
        if (std::fwrite(bytes.data(), 1, bytes.size(), shared->file) != bytes.size()) {
            return std::unexpected(errno_text());
        }
        shared->hasher.update(bytes);
        return {};
    };
    auto done = co_await off_loop(pool_, std::move(write));
    if (done) written_ += size;
    co_return done;
}

// A second call finds no file and succeeds.
boost::asio::awaitable<std::expected<void, std::string>> HashingFile::close() {
    auto close = [shared = shared_]() -> std::expected<void, std::string> {
        common::check_may_block("hashing file close");
        if (!shared->file) return {};
        // fwrite may have left data in the stdio buffer, so a full disk can first show here.
        const bool flushed = std::fflush(shared->file) == 0;
        // The text is saved now because fclose may overwrite errno.
        const std::string flush_error = flushed ? std::string() : errno_text();
        // The pointer is cleared even if fclose fails, since the stream may not be used again and
        // ~Shared must not close it twice.
        const bool closed = std::fclose(std::exchange(shared->file, nullptr)) == 0;
        if (!flushed) return std::unexpected(flush_error);
        if (!closed) return std::unexpected(errno_text());
        return {};
    };
    co_return co_await off_loop(pool_, std::move(close));
}

// Touches the hasher on the calling thread, so no append may still be running.
std::string HashingFile::finish_hex() { return shared_->hasher.finish_hex(); }

// Leaves the file open for the caller to close. `written` receives the running total, not the size
// of the batch.
boost::asio::awaitable<std::expected<void, PumpFailure>> pump_body(net::Response& response, HashingFile& file,
                                                                   std::uint64_t limit,
                                                                   const std::function<void(std::uint64_t)>& written) {
    std::string batch;
    auto write_batch = [&]() -> boost::asio::awaitable<std::expected<void, PumpFailure>> {
        if (batch.empty()) co_return std::expected<void, PumpFailure>{};
        // The exchange leaves `batch` empty, ready for the next chunk.
        std::string bytes = std::exchange(batch, std::string());
        auto done = co_await file.append(std::move(bytes));
        if (!done) co_return std::unexpected(PumpFailure{.kind = PumpFailure::Kind::write, .message = done.error()});
        if (written) written(file.written());
        co_return std::expected<void, PumpFailure>{};
    };
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) {
            // What did arrive is kept, so the count says how far the body got.
            if (auto flushed = co_await write_batch(); !flushed) co_return std::unexpected(flushed.error());
            co_return std::unexpected(PumpFailure{
                .kind = PumpFailure::Kind::read, .message = chunk.error().message, .timed_out = chunk.error().timed_out});
        }
        // An empty optional marks the end of the body.
        if (!*chunk) break;
        // Counts bytes on disk, bytes in the batch and the new chunk: with a limit of 100, 60
        // written and 30 batched, a chunk of 10 passes and one of 11 is refused. The batch is then
        // dropped unwritten.
        if (file.written() + batch.size() + (*chunk)->size() > limit) {
            co_return std::unexpected(PumpFailure{.kind = PumpFailure::Kind::too_large, .message = "body too large"});
        }
        batch += **chunk;
        // Nothing more waiting: the disk would otherwise sit idle while the network is slow.
        if (batch.size() >= kBatch || response.buffered_bytes() == 0) {
            if (auto flushed = co_await write_batch(); !flushed) co_return std::unexpected(flushed.error());
        }
    }
    // Writes what the last pass left gathered; an empty batch is a success.
    co_return co_await write_batch();
}

}  // namespace ternivaldo::updater
