// Runs the real gateway from the environment until SIGINT or SIGTERM: the program under test
// of bench/proxy.sh and bench/ws.sh.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/gateway/gateway.hpp"

int main() {
    using namespace ternivaldo::gateway;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the workers start, so only the sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers(std::max(2u, std::thread::hardware_concurrency()));
    for (auto& w : workers) w = std::thread([&io] { io.run(); });

    auto handle = start_gateway(CoreConfig::from_env(), io);
    if (!handle) {
        std::fprintf(stderr, "gateway start failed: %s\n", handle.error().c_str());
        io.stop();
        for (auto& w : workers) w.join();
        return 1;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    handle->shutdown(std::chrono::seconds(1));
    io.stop();
    for (auto& w : workers) w.join();
    return 0;
}
