// Threads for the gateway's connection loops: one single-threaded io_context per thread, handed
// to start_gateway through StartOptions::connection_loops.
//
//   ConnectionLoops loops;                               // thread_counts().loops of them
//   options.connection_loops = loops.contexts();
//   options.accept_loop = &loops.accept_context();
//   auto handle = start_gateway(config, io, options);
//   ...
//   handle->shutdown(bound);                             // before the loops go
#pragma once
#include "core/common/thread_role.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ternivaldo::gateway {

class ConnectionLoops {
public:
    static unsigned default_count();

    explicit ConnectionLoops(unsigned count = default_count());
    // Stops every loop and joins its thread; connections still open are dropped.
    ~ConnectionLoops();
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    std::vector<std::reference_wrapper<boost::asio::io_context>> contexts() const;
    // One more loop with a thread of its own, for accepting connections.
    boost::asio::io_context& accept_context() const { return accept_->io; }

private:
    struct Loop {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    static std::unique_ptr<Loop> start_loop(const char* name, common::ThreadRole role);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<Loop> accept_;
};

}  // namespace ternivaldo::gateway
