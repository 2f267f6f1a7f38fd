// The gateway's HTTP front as a whole: each input written raw to a fresh connection of the
// shared loopback gateway. The sending side stays open until every whole request of the input
// has its answer (a browser that shuts its side is one that left, and the proxy rightly stops
// for it), or the cost bound passes; then it is shut, so that a request the input leaves
// unfinished ends too, and the input's cost is the time until the gateway closed. Then the
// checks of every input. Besides the upstreams, every proxy points at a refusing port, so a URL
// an input names (an update download, an endpoint) reaches nothing outside either.
#include "tests/fuzz/loopback_gateway.hpp"

#include "core/gateway/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace {

using namespace ternivaldo;
using namespace ternivaldo::fuzzing;
namespace http = boost::beast::http;

// Reads the final answers to `heads` as they come (an interim 100 does not count), until all
// have come, the peer closed or `deadline` passed; true when all came.
bool read_answers(Socket& conn, const std::vector<bool>& heads, Clock::time_point deadline) {
    std::size_t answered = 0;
    std::optional<http::response_parser<http::string_body>> parser;
    while (answered < heads.size()) {
        if (!parser) {
            parser.emplace();
            parser->header_limit(gateway::kHeaderLimit);
            parser->body_limit(64u << 20);
            parser->eager(true);
            parser->skip(heads[answered]);
        }
        boost::beast::error_code ec;
        const auto n = parser->put(asio::buffer(conn.received), ec);
        conn.received.erase(0, n);
        if (ec == http::error::need_more || (!ec && !parser->is_done())) {
            if (!conn.receive(deadline)) return false;
            continue;
        }
        if (ec) return false;
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101) ++answered;
        parser.reset();
    }
    return true;
}

// Serves the input on a fresh connection, until the gateway closed it.
void serve_input(std::uint16_t port, std::string_view input, const std::vector<bool>& heads) {
    const auto began = Clock::now();
    auto conn = connect_to(port);
    conn.send_all(input);
    read_answers(conn, heads, began + kCostBound);
    conn.shut_writing();
    (void)conn.read_until_closed(kAnswerBound);
}

struct Target {
    RefusingPort proxy;
    Gateway gateway{{{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}},
                    scratch_folder("front")};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return start<Target>(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& t = fixture<Target>();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto heads = whole_requests(input);
    checked(t.gateway.port, size, [&] { serve_input(t.gateway.port, input, heads); });
    return 0;
}
