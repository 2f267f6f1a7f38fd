// Threads for work that may block (SQLite, file writes, hashing, archive listings, process
// waits that cannot be asynchronous), so that the connection loops only do socket I/O,
// parsing and routing.
//
//   BlockingPool pool;                                            // half the hardware threads, at least 2
//   auto job = [store, request] { return search(*store, request); };  // a named local: see below
//   auto hits = co_await run_blocking(pool, std::move(job));
//   // ...resumes here on the caller's own executor, with the result or the exception
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace ternivaldo::common {

class BlockingPool {
public:
    static unsigned default_count();

    explicit BlockingPool(unsigned threads = default_count());
    // Lets the work already queued finish, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::any_io_executor executor() { return context_->get_executor(); }
    unsigned size() const { return static_cast<unsigned>(threads_.size()); }
    // True on one of this pool's threads.
    bool on_pool_thread() const;

    // Waits until no job of run_blocking is left on the pool; false when `bound` ran out first.
    // A stop calls it so that no job still holds its caller's executor once the caller's
    // context may go.
    bool wait_idle(std::chrono::milliseconds bound);
    void job_started();
    void job_finished();

private:
    // Shared with the threads: one that outlives the pool (see the destructor) still runs it.
    std::shared_ptr<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex jobs_mutex_;
    std::condition_variable jobs_done_;
    std::size_t jobs_ = 0;
};

namespace detail {

template <class Value>
struct JobOutcome {
    std::exception_ptr failure;
    std::optional<Value> value;
};

template <class Value, class F>
JobOutcome<Value> run_job(F fn) {
    JobOutcome<Value> outcome;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            outcome.value.emplace();
        } else {
            outcome.value.emplace(fn());
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

}  // namespace detail

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with what `fn`
// returned; an exception of `fn` is rethrown there. Work that has started runs to its end: the
// caller's cancellation is not passed on.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
    using Result = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    auto initiation = [&pool](auto handler, F job) {
        pool.job_started();
        boost::asio::post(pool.executor(), [&pool, handler = std::move(handler), job = std::move(job)]() mutable {
            auto outcome = detail::run_job<Value>(std::move(job));
            {
                // Every copy of the caller's executor is gone before the job counts as finished.
                auto caller = boost::asio::get_associated_executor(handler);
                boost::asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(outcome.failure, std::move(outcome.value));
                });
            }
            pool.job_finished();
        });
    };
    // Named locals: g++ 12 frees an owning temporary inside a co_await twice.
    auto token = boost::asio::use_awaitable;
    [[maybe_unused]] auto value = co_await boost::asio::async_initiate<decltype(token), Signature>(std::move(initiation), token,
                                                                                  std::move(fn));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace ternivaldo::common
