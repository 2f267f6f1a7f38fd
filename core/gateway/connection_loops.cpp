#include "core/gateway/connection_loops.hpp"

#include "core/common/io_loop.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/thread_counts.hpp"
#include "core/platform/thread_priority.hpp"

#include <pthread.h>

#include <algorithm>

namespace ternivaldo::gateway {

unsigned ConnectionLoops::default_count() { return thread_counts().loops; }

std::unique_ptr<ConnectionLoops::Loop> ConnectionLoops::start_loop(const char* name, common::ThreadRole role) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([&io = loop->io, name, role] {
        common::set_thread_role(role);
        // A loop wakes for a request and is done in microseconds: it should not wait for a
        // search or a local model to use up its slice of a busy core.
        platform::set_current_thread_priority(platform::ThreadPriority::answering);
        common::run_io_context(io, name);
    });
    pthread_setname_np(loop->thread.native_handle(), name);
    return loop;
}

ConnectionLoops::ConnectionLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(start_loop("gateway-loop", common::ThreadRole::connection_loop));
    accept_ = start_loop("gateway-accept", common::ThreadRole::accept_loop);
}

ConnectionLoops::~ConnectionLoops() {
    const auto stop = [](Loop& loop) {
        loop.work.reset();
        loop.io.stop();
    };
    // All loops are told to stop before the first join, so they wind down together.
    for (auto& loop : loops_) stop(*loop);
    stop(*accept_);
    for (auto& loop : loops_) loop->thread.join();
    accept_->thread.join();
}

std::vector<std::reference_wrapper<boost::asio::io_context>> ConnectionLoops::contexts() const {
    std::vector<std::reference_wrapper<boost::asio::io_context>> out;
    for (const auto& loop : loops_) out.emplace_back(loop->io);
    return out;
}

}  // namespace ternivaldo::gateway
