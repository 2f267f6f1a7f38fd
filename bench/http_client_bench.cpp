// HttpClient against a hand-written Beast client, both over kept-alive connections to the same
// nginx on loopback: many small answers, then large streamed bodies. Prints the ratios.
#include "core/common/io_loop.hpp"
#include "core/net/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Both layouts get this many threads, so pool and loops are compared at equal thread counts.
constexpr int kWorkers = 4;


// Binding to port 0 makes the kernel choose an unused port. The acceptor closes on return, which
// leaves the number for nginx to bind.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct Nginx {
    std::filesystem::path dir;
    pid_t pid = -1;
    std::uint16_t port = 0;

    Nginx() {
        dir = std::filesystem::temp_directory_path() / ("bench-nginx-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        port = free_port();
        // 16 << 20 is 16,777,216 bytes, the 16 MiB that main passes as the unit for this target;
        // change both together.
        std::ofstream(dir / "big.bin") << std::string(16 << 20, 'x');
        // The temporary stream closes at the end of this statement, so the config is on disk
        // before the fork. With daemon and master_process off, nginx stays the forked child
        // itself, and `pid` is the process to signal and wait for.
        std::ofstream(dir / "nginx.conf")
            << "daemon off; master_process off; worker_processes 1; pid " << (dir / "nginx.pid").string() << ";\n"
            << "error_log " << (dir / "error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http { access_log off; keepalive_requests 1000000;\n"
            << "  server { listen 127.0.0.1:" << port << "; root " << dir.string() << ";\n"
            << "    location = /small { return 200 'hello from nginx'; } } }\n";
        pid = ::fork();
        // If exec fails, _exit ends the child without running the exit handlers or flushing the
        // stdio buffers it shares by copy with the parent.
        if (pid == 0) {
            ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), nullptr);
            ::_exit(127);
        }
        // At most 200 tries with 10 ms pauses, about two seconds in all. Each try takes a new
        // socket, since one whose connect failed is not reused.
        for (int i = 0; i < 200; ++i) {  // wait until it listens
            asio::io_context io;
            tcp::socket s(io);
            beast::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "nginx did not start\n");
        std::exit(1);
    }
    // Waiting for the child before removing the directory means nginx no longer has its log and
    // pid files there in use.
    ~Nginx() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
};

// Where the coroutines run: one context served by every worker thread, or one single-threaded
// context per worker (as the gateway serves its connections).
enum class Layout { shared_pool, loop_per_thread };

// Runs `tasks` coroutines of `requests_per_task` requests each on the workers; requests per second.
template <class MakeTask>
double measure(Layout layout, int tasks, int requests_per_task, MakeTask make_task) {
    // The tasks hold a reference to this counter, so both branches join all their threads before
    // it is read or goes out of scope.
    std::atomic<long> done{0};
    const auto start = Clock::now();
    if (layout == Layout::shared_pool) {
        asio::thread_pool pool(kWorkers);
        for (int i = 0; i < tasks; ++i) asio::co_spawn(pool, make_task(requests_per_task, done), asio::detached);
        pool.join();
    } else {
        // Tasks are dealt out in turn before any thread starts: 64 tasks give 16 a loop, a single
        // task lands on loop 0. Nothing stops the loops; the joins below wait for them to run out
        // of work.
        std::vector<asio::io_context> loops(kWorkers);
        for (int i = 0; i < tasks; ++i) {
            asio::co_spawn(loops[i % kWorkers], make_task(requests_per_task, done), asio::detached);
        }
        std::vector<std::thread> threads;
        for (auto& loop : loops) threads.emplace_back([&loop] { ternivaldo::common::run_io_context(loop, "bench-loop"); });
        for (auto& t : threads) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(done.load()) / seconds;
}

// The url is taken by value so that it lives in the coroutine frame, while client and done must
// outlive the task. A failed send is skipped uncounted and so lowers the rate.
asio::awaitable<void> ours(const ternivaldo::net::HttpClient& client, std::string url, int n, std::atomic<long>& done) {
    for (int i = 0; i < n; ++i) {
        ternivaldo::net::Request request{.url = url};
        auto response = co_await client.send(std::move(request));
        if (!response) continue;
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) break;
        }
        ++done;
    }
}

// One socket carries all n requests, as HTTP/1.1 connections persist by default. The buffer also
// outlives each request, because a read may leave bytes in it that the next parse needs.
asio::awaitable<void> beast_client(std::uint16_t port, std::string target, int n, std::atomic<long>& done) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (int i = 0; i < n; ++i) {
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        co_await http::async_write(socket, req, asio::use_awaitable);
        http::response_parser<http::buffer_body> parser;
        // Beast limits a response body to 8 MiB by default, which the 16 MiB file would exceed.
        parser.body_limit(boost::none);
        co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
        char sink[64 * 1024];
        while (!parser.is_done()) {
            // buffer_body writes into memory the caller supplies, so the parser is pointed back at
            // the start of sink for every round. need_buffer only says that sink is full; any
            // other error ends this task and its remaining requests go uncounted.
            parser.get().body().data = sink;
            parser.get().body().size = sizeof sink;
            beast::error_code ec;
            co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec && ec != http::error::need_buffer) co_return;
        }
        ++done;
    }
}

// `unit` turns requests per second into the printed measure: 50 bodies a second times 16.0 prints
// as 800 MiB/s. The ratio is taken before scaling, so it does not depend on it.
void compare(const char* name, const Nginx& nginx, const std::string& target, int tasks, int n, double unit,
             const char* unit_name) {
    const auto client = ternivaldo::net::HttpClient::proxy_client();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + target;
    for (const auto layout : {Layout::shared_pool, Layout::loop_per_thread}) {
        const double baseline = measure(layout, tasks, n,
                                        [&](int k, std::atomic<long>& d) { return beast_client(nginx.port, target, k, d); });
        const double mine = measure(layout, tasks, n, [&](int k, std::atomic<long>& d) { return ours(client, url, k, d); });
        std::printf("%-28s %-6s beast %10.1f %s   HttpClient %10.1f %s   ratio %.2f\n", name,
                    layout == Layout::shared_pool ? "pool" : "loops", baseline * unit, unit_name, mine * unit, unit_name,
                    mine / baseline);
    }
}

}  // namespace

int main() {
    Nginx nginx;
    std::printf("coroutines on %d worker threads (pool: one shared context; loops: one context per thread)\n"
                "against nginx on loopback, kept-alive connections\n",
                kWorkers);
    // The totals per measurement are 5,000 requests here, 64 * 500 = 32,000 in the next, and 64 *
    // 2 = 128 bodies or 2 GiB in the last.
    compare("small answers, 1 at a time", nginx, "/small", 1, 5000, 1.0, "req/s");
    compare("small answers, 64 at once", nginx, "/small", 64, 500, 1.0, "req/s");
    compare("16 MiB bodies, 64 at once", nginx, "/big.bin", 64, 2, 16.0, "MiB/s");
}
