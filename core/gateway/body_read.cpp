/*
 * Reads a body piece by piece while a timer watches for lack of progress. The read loop and the
 * timer handler share one StallWatch: the loop writes `last` and `done`, the handler writes
 * `stalled` and cancels the pending read. These are plain fields without a lock, so the two must
 * not run at the same time; the timer uses the stream's executor.
 */
#include "core/gateway/body_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <memory>

namespace ternivaldo::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// One timer per body, re-armed only when it fires: reads record their progress in `last` and
// make no timer calls. Shared with the timer's handler, which may run after the read ended.
struct StallWatch {
    StallWatch(beast::tcp_stream& s, std::chrono::milliseconds limit, Clock::time_point deadline)
        : stream(s), timer(s.get_executor()), limit(limit), deadline(deadline) {}
    beast::tcp_stream& stream;
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    Clock::time_point last = Clock::now();
    bool done = false;
    bool stalled = false;
};

// Sets the timer for the earlier of the stall limit and the deadline. With a limit of 60 s and a
// last read at 45 s, a timer set at 0 s fires at 60 s, finds 15 s of silence and is armed again
// for 105 s. The handler's copy of `watch` keeps the timer and its state alive until it runs.
void arm(const std::shared_ptr<StallWatch>& watch) {
    watch->timer.expires_at(std::min(watch->last + watch->limit, watch->deadline));
    watch->timer.async_wait([watch](beast::error_code ec) {
        // Has to come before any use of `stream`: a handler already queued when the timer is
        // cancelled still runs without an error, and `done` is then what stops it.
        if (ec || watch->done) return;
        const auto now = Clock::now();
        if (now - watch->last >= watch->limit || now >= watch->deadline) {
            watch->stalled = true;
            // Cancel, not close: the socket stays usable for the 408.
            watch->stream.socket().cancel();
            return;
        }
        arm(watch);
    });
}

}  // namespace

asio::awaitable<beast::error_code> read_body_bounded(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     BoundedRequestParser<http::string_body>& parser,
                                                     std::chrono::milliseconds stall_limit,
                                                     Clock::time_point deadline, ClientWait& wait) {
    ClientWaitScope waiting(wait, Clock::now());
    auto watch = std::make_shared<StallWatch>(stream, stall_limit, deadline);
    arm(watch);
    beast::error_code result;
    while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The cancelled read reports an aborted operation; `stalled` tells that case from a
            // failure of the connection itself.
            result = watch->stalled ? beast::error_code(beast::error::timeout) : ec;
            break;
        }
        // A completed read of any size restarts the stall limit, but it never moves the deadline.
        watch->last = Clock::now();
    }
    watch->done = true;
    watch->timer.cancel();
    co_return result;
}

}  // namespace ternivaldo::gateway
