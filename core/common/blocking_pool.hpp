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
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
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

private:
    // Shared with the threads: one that outlives the pool (see the destructor) still runs it.
    std::shared_ptr<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with what `fn`
// returned; an exception of `fn` is rethrown there.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
    using Result = std::invoke_result_t<F&>;
    // The jobs are named locals: g++ 12 frees an owning temporary inside a co_await twice.
    if constexpr (std::is_void_v<Result>) {
        auto job = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
            fn();
            co_return;
        };
        co_await boost::asio::co_spawn(pool.executor(), std::move(job), boost::asio::use_awaitable);
    } else {
        // Carried in an optional: co_spawn hands a default-constructed result to a failed job's
        // completion, and not every result has a default.
        auto job = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<Result>> { co_return fn(); };
        auto result = co_await boost::asio::co_spawn(pool.executor(), std::move(job), boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace ternivaldo::common
