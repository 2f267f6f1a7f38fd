// Runs the real gateway from the environment until SIGINT or SIGTERM: the program under test
// of bench/proxy.sh and bench/ws.sh, and of the loop trace test; once it serves it prints
// "bench_gateway <pid> serving <gateway url>". TERNIVALDO_BENCH_LOOPS sets the number of
// connection loops (default: the gateway's own count); 0 runs every connection on one shared
// io_context served by as many threads, for comparison. TERNIVALDO_BENCH_PER_LOOP sets the open
// connections a loop takes before the next one gets any (default: the gateway's own).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/io_loop.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "core/platform/free_memory.hpp"
#include "core/platform/open_files.hpp"

int main() {
    using namespace ternivaldo::gateway;
    ternivaldo::platform::fix_heap_thresholds();
    ternivaldo::platform::raise_open_file_limit();
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the workers start, so only the sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const char* loops_setting = std::getenv("TERNIVALDO_BENCH_LOOPS");
    const unsigned loop_count = loops_setting ? static_cast<unsigned>(std::stoul(loops_setting))
                                              : ConnectionLoops::default_count();

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers(loop_count == 0 ? ConnectionLoops::default_count() : 2);
    for (auto& w : workers) w = std::thread([&io] { ternivaldo::common::run_io_context(io, "core"); });

    // `io` keeps the accept loop and background work; connections run on the loops.
    std::optional<ConnectionLoops> loops;
    StartOptions options;
    if (loop_count > 0) {
        options.connection_loops = loops.emplace(loop_count).contexts();
        options.accept_loop = &loops->accept_context();
    }
    if (const char* per_loop = std::getenv("TERNIVALDO_BENCH_PER_LOOP"))
        options.connections_per_loop = static_cast<unsigned>(std::stoul(per_loop));
    auto handle = start_gateway(CoreConfig::from_env(), io, options);
    if (!handle) {
        std::fprintf(stderr, "gateway start failed: %s\n", handle.error().c_str());
        io.stop();
        for (auto& w : workers) w.join();
        return 1;
    }
    // For a caller that gave port 0 (the loop trace test): where it serves, and who serves.
    std::printf("bench_gateway %d serving %s\n", static_cast<int>(getpid()), handle->gateway_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // A false shutdown leaves jobs that will still post into the loops and `io`: they stay until
    // the jobs have ended; past a last bound the program ends with them alive.
    if (!handle->shutdown(std::chrono::seconds(1)) && !handle->shutdown(std::chrono::seconds(10))) {
        std::fputs("gateway shutdown timed out; ending with its work still running\n", stderr);
        std::_Exit(1);
    }
    loops.reset();
    io.stop();
    for (auto& w : workers) w.join();
    return 0;
}
