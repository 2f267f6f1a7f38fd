// Threads for work that may block (SQLite, file writes, hashing, archive listings, process
// waits that cannot be asynchronous), so that the connection loops only do socket I/O,
// parsing and routing.
//
//   BlockingPool pool(4, 1);                                      // the gateway's: gateway::make_blocking_pool()
//   auto job = [store, request] { return search(*store, request); };  // a named local: see below
//   auto hits = co_await run_blocking(pool, std::move(job));
//   // ...resumes here on the caller's own executor, with the result or the exception
//   co_await run_blocking(pool, std::move(hash_installer), Urgency::background);
#pragma once
#include "core/common/in_flight.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace ternivaldo::common {

// Who waits for a job. What a person waits for (a search, statistics, a listing, an ingest, a
// probe) runs at the loops' own priority: on a desktop busy with a local model on every core,
// a lowered priority would leave it a fraction of a core. Background work (hashing and
// unpacking bundles and installers, the index load at open) runs on threads of its own below
// the loops, so that it yields to answers.
enum class Urgency { waited_for, background };

// Runs first on each of a pool's threads, before any job, with the kind of work the thread
// takes: the pool's owner sets the thread's priority there.
using PoolThreadStart = std::function<void(Urgency)>;

namespace detail {
struct PoolJobs;
}

class BlockingPool {
public:
    // A pool that is never given background work may have no background threads.
    explicit BlockingPool(unsigned threads, unsigned background_threads = 1, PoolThreadStart on_start = {});
    // Lets the work already queued finish, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::any_io_executor executor(Urgency urgency = Urgency::waited_for);
    // The threads for work a person waits for; a split search spreads over at most these.
    unsigned size() const { return static_cast<unsigned>(waited_for_.threads.size()); }
    // True on one of this pool's threads, of either kind.
    bool on_pool_thread() const;
    // True on one of the threads for work a person waits for.
    bool on_waited_for_thread() const;

    // Runs `fn` with no one awaiting it, counted like run_blocking's jobs so that wait_idle
    // waits for it too. An exception of `fn` is reported by the thread and goes no further.
    template <class F>
    void post_job(F fn, Urgency urgency = Urgency::waited_for) {
        boost::asio::post(executor(urgency), [hold = InFlight::Hold(jobs_), fn = std::move(fn)]() mutable { fn(); });
    }

    // Waits until no job of run_blocking or post_job is left; false when `bound` ran out first.
    // A stop calls it so that no job still holds its caller's executor once the caller's
    // context may go. After false a job still runs and will post its result to its caller's
    // executor: keep that executor's context alive until a later wait_idle gives true.
    bool wait_idle(std::chrono::milliseconds bound);

private:
    friend struct detail::PoolJobs;

    struct Threads {
        // Shared with the threads: one that outlives the pool (see the destructor) still runs it.
        std::shared_ptr<boost::asio::io_context> context = std::make_shared<boost::asio::io_context>();
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
            context->get_executor()};
        std::vector<std::thread> threads;
    };
    void start(Threads& group, unsigned count, Urgency urgency, const char* name, const PoolThreadStart& on_start);

    Threads waited_for_;
    Threads background_;
    // Shared with the jobs: one that ends on a thread that outlived the pool counts down here.
    std::shared_ptr<InFlight> jobs_ = std::make_shared<InFlight>();
};

namespace detail {

// Only run_blocking counts its jobs by hand: it lets go of the count after its result was posted.
struct PoolJobs {
    static InFlight::Hold hold(BlockingPool& pool) { return InFlight::Hold(pool.jobs_); }
};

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
// caller's cancellation is not passed on. A person waits for it unless `urgency` says otherwise.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn,
                                                               Urgency urgency = Urgency::waited_for) {
    using Result = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    auto initiation = [&pool, urgency](auto handler, F job) {
        boost::asio::post(pool.executor(urgency), [hold = detail::PoolJobs::hold(pool), handler = std::move(handler),
                                                   job = std::move(job)]() mutable {
            auto outcome = detail::run_job<Value>(std::move(job));
            {
                // Every copy of the caller's executor is gone before the job counts as finished.
                auto caller = boost::asio::get_associated_executor(handler);
                boost::asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(outcome.failure, std::move(outcome.value));
                });
            }
            hold.release();
        });
    };
    // Named locals: g++ 12 frees an owning temporary inside a co_await twice.
    auto token = boost::asio::use_awaitable;
    [[maybe_unused]] auto value = co_await boost::asio::async_initiate<decltype(token), Signature>(std::move(initiation), token,
                                                                                  std::move(fn));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace ternivaldo::common
