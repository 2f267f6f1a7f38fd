// The updater's file and hashing work leaves the connection loop for the blocking pool's
// background threads (bundles and installers: no one watches each step); with no pool (a
// state made outside the gateway) it runs where it is called.
#pragma once
#include "core/common/blocking_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

namespace ternivaldo::updater {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_loop(common::BlockingPool* pool, F fn) {
    if (pool) co_return co_await common::run_blocking(*pool, std::move(fn), common::Urgency::background);
    co_return fn();
}

}  // namespace ternivaldo::updater
