// Writes to one database file wait for its one writer in the order they came, without holding
// a pool thread while they wait: each awaits its turn on its own executor, and only the write
// whose turn it is runs on the blocking pool. However long a write waits for the file's lock
// (another program's transaction), the rest of the pool stays free for everything else.
//
//   auto created = co_await WriterQueue::run(store.writes, pool, std::move(job));  // after every earlier write
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/common/blocking_pool.hpp"

namespace ternivaldo::knowledge {

class WriterQueue {
public:
    WriterQueue() = default;
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // Runs `fn` on the pool once every write queued before it has ended, and resumes on the
    // caller's executor with its result (or its exception). Each waiting write owns the queue:
    // one whose loop has gone at exit is left waiting, never resumed or destroyed off its loop.
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> run(std::shared_ptr<WriterQueue> queue,
                                                                 common::BlockingPool& pool, F fn) {
        co_await queue->turn();
        const Turn held(*queue);
        // Named locals: g++ 12 frees an owning temporary inside a co_await twice.
        auto job = std::move(fn);
        co_return co_await common::run_blocking(pool, std::move(job));
    }

    // Writes that wait for their turn (not the one running).
    std::size_t waiting() const;

    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

private:
    struct Turn {
        explicit Turn(WriterQueue& queue) : queue(queue) {}
        ~Turn() { queue.pass_on(); }
        WriterQueue& queue;
    };

    boost::asio::awaitable<void> turn();
    void pass_on();

    mutable std::mutex mutex_;
    bool busy_ = false;
    std::deque<Waiter> waiting_;
};

}  // namespace ternivaldo::knowledge
