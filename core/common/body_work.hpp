// Work on a peer's body or an answer's text: parsing, normalising and writing it. A connection
// loop only moves bytes, so the work on a large body goes to the pool's threads for work a
// person waits for; on a small one it runs where it is called, as the hop would cost more than
// the work. Without a pool (a road run outside the gateway) it runs where it is called, which
// for a large body must be no loop: the dev build's thread-role check ends the process there.
//
//   auto read = [text = std::move(text), &spec] { return common::read_json_record(text, spec); };
//   auto reply = co_await common::work_on_body(pool, size, std::move(read));  // a named local: see run_blocking
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/common/thread_role.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace ternivaldo::common {

// From this size on, the work on a body leaves the loop: a loop parses JSON at a few hundred
// MiB a second, so a body this large would hold the loop's other connections for a millisecond.
inline constexpr std::size_t kOffLoopBodyBytes = 256 * 1024;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> work_on_body(BlockingPool* pool, std::size_t bytes, F fn) {
    if (bytes >= kOffLoopBodyBytes) {
        if (pool) co_return co_await run_blocking(*pool, std::move(fn));
        check_may_block("work on a large body");
    }
    co_return fn();
}

}  // namespace ternivaldo::common
