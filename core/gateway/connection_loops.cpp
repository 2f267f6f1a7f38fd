#include "core/gateway/connection_loops.hpp"

#include "core/common/io_loop.hpp"

#include <pthread.h>

#include <algorithm>

namespace ternivaldo::gateway {

unsigned ConnectionLoops::default_count() { return std::max(2u, std::thread::hardware_concurrency()); }

ConnectionLoops::ConnectionLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
        loop.thread = std::thread([&loop] { common::run_io_context(loop.io, "gateway-loop"); });
        pthread_setname_np(loop.thread.native_handle(), "gateway-loop");
    }
}

ConnectionLoops::~ConnectionLoops() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_) loop->thread.join();
}

std::vector<std::reference_wrapper<boost::asio::io_context>> ConnectionLoops::contexts() const {
    std::vector<std::reference_wrapper<boost::asio::io_context>> out;
    for (const auto& loop : loops_) out.emplace_back(loop->io);
    return out;
}

}  // namespace ternivaldo::gateway
