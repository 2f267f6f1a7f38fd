// The stream under the upstream's websocket: the answer to its handshake must begin
// "HTTP/1.1 101", and a read that brings any other beginning fails at once with
// upgrade_declined. The websocket client reads a refusal whole, body and all, before it
// reports it; a refusal whose body never comes would keep the session waiting for good.
// Past those first bytes everything passes through unchanged.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/gateway/ws_stream_layer.hpp"

namespace ternivaldo::gateway {

template <class NextLayer>
class UpgradeAnswerStream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit UpgradeAnswerStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (checked_ == kUpgraded.size()) return next_.async_read_some(buffers, std::forward<Token>(token));
        return async_read_checked(next_, buffers, std::forward<Token>(token),
                                  [this](const Buffers& b, std::size_t n) -> boost::beast::error_code {
                                      if (answer_begins_well(b, n)) return {};
                                      return boost::beast::websocket::error::upgrade_declined;
                                  });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    static constexpr std::string_view kUpgraded = "HTTP/1.1 101";

    // Compares the first `n` bytes read with what is still unchecked of kUpgraded.
    template <class Buffers>
    bool answer_begins_well(const Buffers& buffers, std::size_t n) {
        for (const auto b : boost::beast::buffers_range_ref(buffers)) {
            if (checked_ == kUpgraded.size() || n == 0) break;
            const auto* p = static_cast<const char*>(b.data());
            const auto take = std::min({n, b.size(), kUpgraded.size() - checked_});
            if (std::string_view(p, take) != kUpgraded.substr(checked_, take)) return false;
            checked_ += take;
            n -= take;
        }
        return true;
    }

    NextLayer next_;
    std::size_t checked_ = 0;
};

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type, UpgradeAnswerStream<NextLayer>& stream, Handler&& handler) {
    async_end_sending(stream.next_layer(), std::forward<Handler>(handler));
}

template <class NextLayer>
void teardown(boost::beast::role_type, UpgradeAnswerStream<NextLayer>& stream, boost::beast::error_code& ec) {
    end_sending(stream.next_layer());
    ec = {};
}

}  // namespace ternivaldo::gateway
