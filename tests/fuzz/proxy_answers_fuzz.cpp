// What an upstream answers, through the real reverse proxy. Each input is "request|||answer":
// the request goes to the gateway as it stands (without "|||", a GET of /api/x), and the
// gateway's in-process API upstream answers every connection with the answer bytes, then
// closes it. The browser side stays open until the gateway's answer is whole (or the gateway
// closed), but a request the input leaves unfinished is ended at once; the answer must read as
// one well-formed HTTP/1.1 response. Then the checks of every input: its cost, health, and no
// exception that reached a loop.
#include "tests/fuzz/loopback_gateway.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <mutex>

namespace {

using namespace ternivaldo::fuzzing;
namespace http = boost::beast::http;

constexpr std::string_view kSeparator = "|||";
constexpr std::string_view kDefaultRequest = "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Answers each connection with the current input's bytes, then closes it.
class RawUpstream {
public:
    RawUpstream() {
        std::thread([this] { serve(); }).detach();
    }
    std::string url() const { return listener_.url(); }
    void set_answer(std::string answer) {
        std::lock_guard lock(mu_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            auto fd = listener_.accept(std::chrono::hours(1));
            if (!fd) continue;
            Socket conn(*fd);
            std::string answer;
            {
                std::lock_guard lock(mu_);
                answer = answer_;
            }
            // The request head first, so the answer does not race it; what it carries beyond
            // does not matter.
            conn.read_until(2s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
            conn.send_all(answer);
            conn.shut_writing();
            (void)conn.read_until_closed(200ms);
        }
    }

    Listener listener_;
    std::mutex mu_;
    std::string answer_;
};

struct Target {
    RawUpstream upstream;
    Gateway gateway{{{"TERNIVALDO_API_UPSTREAM", upstream.url()}}, scratch_folder("proxy-answers")};
};

// True once `bytes` hold one whole response; aborts when they cannot be one.
bool whole_answer(const std::string& bytes, bool head_request) {
    http::response_parser<http::string_body> parser;
    parser.skip(head_request);
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    std::string_view rest = bytes;
    while (!rest.empty() && !parser.is_done()) {
        const auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == http::error::need_more) return false;
        if (ec) {
            std::fprintf(stderr, "the gateway's answer is no HTTP response: %s\n", ec.message().c_str());
            std::abort();
        }
        rest.remove_prefix(used);
    }
    return parser.is_done();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return start<Target>(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& t = fixture<Target>();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find(kSeparator);
    const std::string_view request = cut == std::string_view::npos ? kDefaultRequest : input.substr(0, cut);
    t.upstream.set_answer(std::string(cut == std::string_view::npos ? input : input.substr(cut + kSeparator.size())));
    const bool head_request = request.starts_with("HEAD ");
    checked(t.gateway.port, size, [&] {
        auto conn = connect_to(t.gateway.port);
        conn.send_all(request);
        // A request the input leaves unfinished waits for the rest: ending it is what is left.
        if (whole_requests(request).empty()) conn.shut_writing();
        conn.read_until(kAnswerBound, [&](const std::string& got) { return whole_answer(got, head_request); });
        (void)whole_answer(conn.received, head_request);  // a cut answer must still read as the start of one
    });
    return 0;
}
