// One curl multi per Asio execution context, run by the context itself: curl's sockets are
// Asio sockets of the context, its timer is an Asio timer, and every call into the multi runs
// on one strand, so a multi-threaded context is served correctly while a single-threaded one
// never leaves its thread. Every client's transfers on the context share the multi's
// connection cache.
#pragma once
#include "core/net/transfer.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <unordered_map>
#include <vector>

namespace ternivaldo::net {

// Called with t.mu held: the transfer's waiter, no longer tracked for shutdown.
std::optional<Waiter> take_waiter(Transfer& t);

class CurlService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit CurlService(boost::asio::execution_context& context);
    ~CurlService() override;
    CurlService(const CurlService&) = delete;
    CurlService& operator=(const CurlService&) = delete;

    // The service of the context an executor belongs to (an io_context or a thread_pool).
    static CurlService& of(const boost::asio::any_io_executor& executor);

    // Any thread. `prepare` lends the transfer a handle and sets its options; the others
    // hand the transfer to the strand.
    std::optional<HttpError> prepare(Transfer& t);
    void start(std::shared_ptr<Transfer> t);
    void resume_reading(std::shared_ptr<Transfer> t);
    void stop(std::shared_ptr<Transfer> t);

    // Waits to drop when the context shuts down; `track` is called with t.mu held.
    void track(const std::shared_ptr<Transfer>& t);
    void untrack(Transfer* t);

    // On the strand, from curl's callbacks: resumes the waiter once the current round of curl
    // work is over, so a small answer's head, body and end reach its reader in one go.
    void defer(std::optional<Waiter> w) {
        if (w) resumes_.push_back(std::move(*w));
    }

private:
    struct Watch;
    using Socket = boost::asio::generic::stream_protocol::socket;

    void shutdown() override;

    // On the strand.
    void add(const std::shared_ptr<Transfer>& t);
    void finish(CURL* easy, CURLcode result);
    void release_handle(Transfer& t);
    void socket_action(curl_socket_t fd, int events);
    void drive();
    void arm(const std::shared_ptr<Watch>& w);
    void await(const std::shared_ptr<Watch>& w, Socket::wait_type type);
    void arm_timer(std::chrono::steady_clock::time_point at);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* per_socket);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* self, curl_socket_t fd);

    std::once_flag bound_;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::optional<boost::asio::steady_timer> timer_;
    CURLM* multi_ = nullptr;

    // Strand only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::vector<std::pair<curl_socket_t, int>> ready_now_;  // sockets found ready when armed
    std::vector<Waiter> resumes_;
    bool run_now_ = false;  // curl asked for its time-out action at once
    std::optional<std::chrono::steady_clock::time_point> due_;    // when curl wants its time-out action
    std::optional<std::chrono::steady_clock::time_point> armed_;  // when the timer fires, no later than due_
    unsigned timer_round_ = 0;

    std::mutex mu_;  // guards spare_ and waits_
    std::vector<CURL*> spare_;  // reset handles for reuse, where curl resets them cleanly
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waits_;
};

}  // namespace ternivaldo::net
