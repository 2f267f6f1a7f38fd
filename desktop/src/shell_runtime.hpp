// The shell's multi-threaded async runtime: an io_context served by worker threads, on which
// the main thread may block, because it is never one of the workers; beside it the gateway's
// connection loops.
#pragma once
#include "core/gateway/connection_loops.hpp"
#include "core/platform/usable_cpus.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace ternivaldo::desktop {

class ShellRuntime {
public:
    explicit ShellRuntime(unsigned threads = std::max(2u, platform::usable_cpus()),
                          unsigned connection_loops = gateway::ConnectionLoops::default_count());
    ~ShellRuntime();
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    boost::asio::io_context& context() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    std::vector<std::reference_wrapper<boost::asio::io_context>> connection_loops() const { return loops_.contexts(); }
    boost::asio::io_context& accept_loop() const { return loops_.accept_context(); }

    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    // False when `limit` ran out first; the unfinished task is left to itself.
    bool block_on_for(boost::asio::awaitable<void> task, std::chrono::milliseconds limit) {
        auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        return done.wait_for(limit) == std::future_status::ready;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    gateway::ConnectionLoops loops_;
};

}  // namespace ternivaldo::desktop
