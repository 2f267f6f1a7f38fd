// One request in flight, shared by its Response (the reader) and the curl multi of the context
// it runs on (the writer). The fields under `mu` cross between the two; the rest belong to
// whichever side the comment names.
#pragma once
#include "core/net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <curl/curl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ternivaldo::net {

class CurlService;

// The most of an answer's head (status line and fields) that a transfer takes: as much as the
// gateway takes of a request's head, and below curl's own bound, which it reports as anything
// but a head too large.
inline constexpr std::size_t kAnswerHeadLimit = 256 * 1024;

// Body bytes held for a slow reader before curl is paused, and the level that resumes it.
inline constexpr std::size_t kPauseAbove = 256 * 1024;
inline constexpr std::size_t kResumeBelow = 64 * 1024;

// What every request of one client shares: its settings, proxy choice and trusted roots.
struct ClientState {
    explicit ClientState(ClientSettings s);
    ClientSettings settings;
    ProxySettings proxies;
    curl_blob ca_blob{};  // points into settings or the embedded bundle; curl copies it per connection
};

// A suspended coroutine: its completion handler and a tracked executor, which keeps the
// caller's context from running out of work while curl still has the transfer. (Asio's own
// any_completion_handler loses the handler's cancellation slot in this Boost release.)
struct Waiter {
    struct Erased {
        virtual ~Erased() = default;
        virtual void resume() = 0;
    };
    template <class Handler>
    struct Holder final : Erased {
        Holder(Handler h, boost::asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
        // Deferred, not posted: a thread of the same context that finished the curl work runs
        // the coroutine next itself, instead of waking another thread for it.
        void resume() override { boost::asio::defer(work, std::move(handler)); }
        Handler handler;
        boost::asio::any_io_executor work;
    };

    std::unique_ptr<Erased> handler;
};

struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    Request request;  // curl reads the URL and body from here while it runs
    std::shared_ptr<const ClientState> client;
    CurlService* service = nullptr;  // the multi it runs on, set before it starts
    CURL* easy = nullptr;            // lent by the service until the transfer ends
    curl_slist* header_list = nullptr;
    bool follows_redirects = false;
    char error_text[CURL_ERROR_SIZE] = {};

    // Head being parsed; curl's side only.
    unsigned parsing_status = 0;
    Headers parsing_headers;
    std::size_t head_bytes = 0;   // of the head being parsed
    bool head_too_large = false;

    std::mutex mu;
    bool head_ready = false;  // written only by curl's side
    unsigned status = 0;
    Headers headers;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    bool paused = false;
    bool finished = false;
    bool abandoned = false;
    std::optional<HttpError> error;
    std::optional<Waiter> waiter;
};

HttpError cancelled_error(bool head_seen);

// A method or header text that cannot go on the wire as it stands (CR, LF or NUL in a value,
// a name or method that is no token): the error it is refused with.
std::optional<HttpError> refused_request(const Request& request);

// Checks the method and header texts and builds the header list; no curl handle yet.
std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(std::shared_ptr<const ClientState> client,
                                                                  Request request);

// Sets the request's options on `t.easy`, a fresh or reset handle.
void configure_easy(Transfer& t);

}  // namespace ternivaldo::net
