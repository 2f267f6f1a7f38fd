/*
 * Builds the start options a test gateway runs with. test_routes ties the route table and the
 * fallback together, and on_loops adds connection loops and an idle time to them. The slow handler
 * meets the tests through two process-wide semaphores, and the echo handler leaves its trace in a
 * shared counter. Thread names from a handler and from the loops pass through the same formatting,
 * so the two can be compared as text.
 */
#include "tests/gateway/server_test_routes.hpp"

#include "core/gateway/json_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sstream>
#include <thread>

namespace ternivaldo::gateway::server_tests {

namespace asio = boost::asio;

std::atomic<int> g_echo_calls{0};
// Both start at zero and outlive a single test: a release left untaken is still there for the next
// wait.
std::binary_semaphore g_slow_entered{0};
std::binary_semaphore g_slow_release{0};

namespace {

asio::awaitable<Response> echo(GatewayState&, Request req) {
    ++g_echo_calls;
    co_return plain_response(http::status::ok, std::string(req.method_string()) + " " + req.body());
}

struct Need {
    std::string name;
};
const common::RecordSpec<Need> kNeed{common::field("name", &Need::name)};

asio::awaitable<Response> needs_name(GatewayState&, Request req) {
    auto body = read_json_body(req, kNeed);
    if (!body) co_return std::move(body.error());
    co_return plain_response(http::status::ok, body->name);
}

asio::awaitable<Response> slow(GatewayState&, Request) {
    g_slow_entered.release();
    // Blocks the thread itself instead of suspending the coroutine, so nothing else runs on it
    // meanwhile. The result is dropped: after 10 s without a release the answer is "finished" all
    // the same.
    g_slow_release.try_acquire_for(std::chrono::seconds(10));
    co_return plain_response(http::status::ok, "finished");
}

std::string thread_name(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

// Names the thread that served the request.
asio::awaitable<Response> which_thread(GatewayState&, Request) {
    co_return plain_response(http::status::ok, thread_name(std::this_thread::get_id()));
}

// Reads the body (if any) and names what it saw; "/take" takes the socket over instead.
asio::awaitable<void> test_fallback(GatewayState&, FallbackExchange& ex) {
    if (ex.request().target() == "/take") {
        auto stream = ex.take_stream();
        const std::string_view bytes = "taken over";
        // as_tuple turns a failed write into a returned value instead of an exception, so the
        // close below is reached even when the client is gone.
        co_await boost::asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        stream.close();
        co_return;
    }
    auto body = co_await ex.read_body(1024);
    if (!body) co_return co_await ex.send(plain_response(http::status::payload_too_large, body.error().message()));
    co_await ex.send(plain_response(http::status::not_found, "fallback " + std::string(ex.request().method_string()) +
                                                                 " " + std::string(ex.request().target()) + " " + *body));
}

// Static storage matters here: the options carry only a span over this table.
constexpr RouteRow kTestRoutes[] = {
    {"/t/get", Method::get, BodyRule::none, &echo},
    {"/t/post", Method::post, BodyRule::json, &needs_name},
    {"/t/both", Method::get, BodyRule::none, &echo},
    {"/t/both", Method::post, BodyRule::none, &echo},
    {"/t/optional", Method::post, BodyRule::optional_json, &echo},
    {"/t/later", Method::get, BodyRule::none, nullptr},
    {"/t/slow", Method::get, BodyRule::none, &slow},
    {"/t/thread", Method::get, BodyRule::none, &which_thread},
};

}  // namespace

StartOptions test_routes() {
    StartOptions options;
    options.routes = std::span<const RouteRow>(kTestRoutes);
    options.fallback = &test_fallback;
    return options;
}

StartOptions on_loops(const ConnectionLoops* loops, std::chrono::milliseconds idle) {
    StartOptions options = test_routes();
    if (loops) {
        options.connection_loops = loops->contexts();
        options.accept_loop = &loops->accept_context();
        options.connections_per_loop = 1;
    }
    options.idle_timeout = idle;
    return options;
}

std::vector<std::string> loop_thread_names(const ConnectionLoops& loops) {
    std::vector<std::string> names;
    for (auto& io : loops.contexts()) {
        // The lambda runs on the thread that runs this io_context, and get() waits for it. The
        // loops must be running, and a call from one of their own threads would wait for itself.
        auto name = asio::post(io.get(), asio::use_future([] { return thread_name(std::this_thread::get_id()); }));
        names.push_back(name.get());
    }
    return names;
}

std::set<std::string> loop_threads(const ConnectionLoops& loops) {
    const auto names = loop_thread_names(loops);
    return {names.begin(), names.end()};
}

}  // namespace ternivaldo::gateway::server_tests
