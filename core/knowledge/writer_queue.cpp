/*
 * Passes one turn between coroutines, first come, first served. turn() takes it when free or parks
 * its handler in waiting_; pass_on(), called as the Turn guard is destroyed, wakes the front
 * waiter. mutex_ guards busy_ and waiting_, and is released before a handler is posted.
 */
#include "core/knowledge/writer_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ternivaldo::knowledge {

namespace asio = boost::asio;

namespace {

// On the waiter's own executor, never inline: the turn may be passed on from a pool thread.
void resume(WriterQueue::Waiter waiter) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
}

}  // namespace

std::size_t WriterQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

asio::awaitable<void> WriterQueue::turn() {
    auto token = asio::use_awaitable;
    co_await asio::async_initiate<decltype(token), void()>(
        [this](auto handler) {
            Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock lock(mutex_);
            if (busy_) {
                waiting_.push_back(std::move(waiter));
                return;
            }
            busy_ = true;
            lock.unlock();
            resume(std::move(waiter));
        },
        token);
}

void WriterQueue::pass_on() {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    // busy_ stays true during the handover, so a write arriving before the woken one runs still
    // queues behind the others.
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    resume(std::move(next));
}

}  // namespace ternivaldo::knowledge
