// A response body streamed to a file while it is hashed: chunks are gathered while more are
// already waiting, then written and hashed on the blocking pool, so the body is never held
// whole and the connection loop never touches the disk.
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ternivaldo::updater {

class HashingFile {
public:
    // Creates (or truncates) the file, close-on-exec. The error is the system's description.
    static boost::asio::awaitable<std::expected<HashingFile, std::string>> create(common::BlockingPool* pool,
                                                                                  std::filesystem::path path);

    // One call at a time. The error is the system's description.
    boost::asio::awaitable<std::expected<void, std::string>> append(std::string bytes);
    // Flushes and closes; later appends fail.
    boost::asio::awaitable<std::expected<void, std::string>> close();
    // The digest of everything appended, as 64 lower-case hex digits.
    std::string finish_hex();
    std::uint64_t written() const { return written_; }

private:
    struct Shared;
    HashingFile(common::BlockingPool* pool, std::shared_ptr<Shared> shared) : pool_(pool), shared_(std::move(shared)) {}
    common::BlockingPool* pool_ = nullptr;
    // Shared with the pool's work, which may outlive a coroutine destroyed at shutdown.
    std::shared_ptr<Shared> shared_;
    std::uint64_t written_ = 0;
};

struct PumpFailure {
    enum class Kind { read, write, too_large };
    Kind kind = Kind::read;
    std::string message;     // the client's or the system's description
    bool timed_out = false;  // a read that failed on a time-out or the stall limit
};

// Reads the body to its end into `file`. `limit` bounds the bytes written; `written` is told
// the running count after each write.
boost::asio::awaitable<std::expected<void, PumpFailure>> pump_body(net::Response& response, HashingFile& file,
                                                                   std::uint64_t limit,
                                                                   const std::function<void(std::uint64_t)>& written = {});

}  // namespace ternivaldo::updater
