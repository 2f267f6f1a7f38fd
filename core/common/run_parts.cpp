#include "core/common/run_parts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "core/common/thread_role.hpp"

namespace ternivaldo::common {

namespace {

// Shared with the helpers: one that starts after every part was taken touches only this,
// never `fn`, which may be gone by then.
struct PartRun {
    std::size_t parts = 0;
    const std::function<void(std::size_t)>* fn = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex error_mutex;
    std::exception_ptr error;

    void take_parts() {
        for (std::size_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
            try {
                (*fn)(part);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
            }
            finished.fetch_add(1);
            finished.notify_all();
        }
    }
};

}  // namespace

void run_parts(BlockingPool* pool, std::size_t parts, const std::function<void(std::size_t)>& fn) {
    if (parts == 0) return;
    check_may_block("run_parts");
    auto run = std::make_shared<PartRun>();
    run->parts = parts;
    run->fn = &fn;
    if (pool != nullptr) {
        // A caller on one of the pool's threads is one of its own helpers.
        const std::size_t others = pool->size() - (pool->on_waited_for_thread() ? 1 : 0);
        const std::size_t helpers = std::min<std::size_t>(others, parts - 1);
        for (std::size_t i = 0; i < helpers; ++i) {
            boost::asio::post(pool->executor(), [run] { run->take_parts(); });
        }
    }
    run->take_parts();
    // Every part is taken by now; the ones still running belong to helpers that are running.
    for (std::size_t done = run->finished.load(); done < parts; done = run->finished.load()) {
        run->finished.wait(done);
    }
    if (run->error) std::rethrow_exception(run->error);
}

}  // namespace ternivaldo::common
