#include "core/net/curl_service.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace ternivaldo::net {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kSpareHandles = 64;
// Before 8.1.0, curl_easy_reset leaves the headers API pointing at the previous answer's last
// header, and a next answer whose first header line is folded is "unfolded" into freed memory.
// Older builds give every transfer a fresh handle; the multi's connection cache stays shared.
constexpr bool kResetHandlesReusable = LIBCURL_VERSION_NUM >= 0x080100;
constexpr long kIdleConnections = 256;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The strand must sit on the context itself, not on the first caller's executor as it stands
// (which may be a strand of its own, or carry tracked work that would keep the context running).
asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
    if (auto* io = executor.target<asio::io_context::executor_type>()) return *io;
    if (auto* pool = executor.target<asio::thread_pool::executor_type>()) return *pool;
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return context_executor(strand->get_inner_executor());
    }
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
    return asio::prefer(executor, asio::execution::outstanding_work.untracked);
}

}  // namespace

struct CurlService::Watch {
    explicit Watch(const asio::any_io_executor& executor) : socket(executor) {}
    Socket socket;
    curl_socket_t fd = CURL_SOCKET_BAD;
    bool owned = true;   // opened for curl, so closed when curl says; otherwise only watched
    bool closed = false;
    int wanted = 0;      // CURL_POLL_IN / CURL_POLL_OUT bits
    unsigned round = 0;  // bumped when the waits are cancelled: older completions are stale
    bool reading = false;
    bool writing = false;

    void quiet() {
        error_code ignored;
        socket.cancel(ignored);
        ++round;
        reading = writing = false;
    }
};

std::optional<Waiter> take_waiter(Transfer& t) {
    std::optional<Waiter> w = std::move(t.waiter);
    t.waiter.reset();
    if (w && t.service) t.service->untrack(&t);
    return w;
}

CurlService::CurlService(asio::execution_context& context) : service(context) {
    init_curl_once();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl sizes its idle-connection cache by the handles currently added; ours come and go
    // per request, so without a fixed size kept-alive connections would be closed.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
}

CurlService::~CurlService() {
    if (multi_) curl_multi_cleanup(multi_);
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
}

CurlService& CurlService::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<CurlService>(context)) {
        // Services shut down and go in the reverse order of their making: the ones this one
        // uses (strands, timers, sockets) are made first so that they outlive it.
        auto strand = asio::make_strand(context_executor(executor));
        asio::steady_timer timer(strand);
        Socket socket(strand);
    }
    auto& service = asio::use_service<CurlService>(context);
    // A service is built from its context alone; the first caller's executor tells its type.
    std::call_once(service.bound_, [&] {
        service.strand_.emplace(context_executor(executor));
        service.timer_.emplace(service.strand_->get_inner_executor());
    });
    return service;
}

// The context goes away: every transfer ends, and the coroutines still waiting for one are
// destroyed with their frames instead of leaking.
void CurlService::shutdown() {
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waits;
    {
        std::lock_guard lock(mu_);
        waits.swap(waits_);
    }
    std::vector<Waiter> dropped;
    // A Response may outlive the context: what it still holds reads as cut short.
    auto end = [&](Transfer& t) {
        std::lock_guard lock(t.mu);
        t.finished = true;
        t.paused = false;
        if (!t.error) t.error = cancelled_error(t.head_ready);
        if (t.waiter) dropped.push_back(std::move(*t.waiter));
        t.waiter.reset();
    };
    for (auto& [raw, weak] : waits) {
        if (auto t = weak.lock()) end(*t);
    }
    for (auto& [easy, t] : active_) {
        curl_multi_remove_handle(multi_, easy);
        end(*t);
        t->easy = nullptr;
        curl_easy_cleanup(easy);
    }
    active_.clear();
    curl_multi_cleanup(multi_);  // closes the cached connections through on_close
    multi_ = nullptr;
    timer_.reset();
    error_code ignored;
    for (auto& [fd, w] : watches_) {
        w->closed = true;
        w->socket.close(ignored);
    }
    watches_.clear();
    ready_now_.clear();
    resumes_.clear();
    dropped.clear();
}

std::optional<HttpError> CurlService::prepare(Transfer& t) {
    t.service = this;
    if constexpr (kResetHandlesReusable) {
        std::lock_guard lock(mu_);
        if (!spare_.empty()) {
            t.easy = spare_.back();
            spare_.pop_back();
        }
    }
    if (!t.easy) t.easy = curl_easy_init();
    if (!t.easy) return HttpError{.message = "curl_easy_init failed"};
    configure_easy(t);
    if (const auto& stall = t.request.stall_window) {
        curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, stall->count())));
    }
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &on_open);
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &on_close);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
    return std::nullopt;
}

void CurlService::start(std::shared_ptr<Transfer> t) {
    asio::dispatch(*strand_, [this, t = std::move(t)] {
        add(t);
        drive();
    });
}

void CurlService::resume_reading(std::shared_ptr<Transfer> t) {
    asio::dispatch(*strand_, [this, t = std::move(t)] {
        if (!t->easy || !active_.contains(t->easy)) return;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        drive();
    });
}

void CurlService::stop(std::shared_ptr<Transfer> t) {
    asio::dispatch(*strand_, [this, t = std::move(t)] {
        if (!t->easy || !active_.contains(t->easy)) return;
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(t->easy);
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t->mu);
            t->finished = true;
            if (!t->error) t->error = cancelled_error(t->head_ready);
            w = take_waiter(*t);
        }
        release_handle(*t);
        defer(std::move(w));
        drive();
    });
}

void CurlService::track(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    waits_[t.get()] = t;
}

void CurlService::untrack(Transfer* t) {
    std::lock_guard lock(mu_);
    waits_.erase(t);
}

void CurlService::add(const std::shared_ptr<Transfer>& t) {
    bool abandoned;
    {
        std::lock_guard lock(t->mu);
        abandoned = t->abandoned;
    }
    if (abandoned) {
        release_handle(*t);
        return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t->mu);
            t->finished = true;
            t->error = HttpError{.message = "curl_multi_add_handle failed"};
            w = take_waiter(*t);
        }
        release_handle(*t);
        defer(std::move(w));
        return;
    }
    active_.emplace(t->easy, t);
}

void CurlService::finish(CURL* easy, CURLcode result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    std::optional<Waiter> w;
    {
        std::lock_guard lock(t->mu);
        t->finished = true;
        if (result != CURLE_OK) {
            // curl before 8.6 says "Out of memory" for a header line beyond its own bound.
            const bool head_too_large = t->head_too_large || (result == CURLE_OUT_OF_MEMORY && !t->head_ready);
            t->error = HttpError{
                .kind = t->head_ready ? HttpErrorKind::body : HttpErrorKind::no_response,
                .message = head_too_large            ? std::string(kAnswerHeadTooLarge)
                           : t->error_text[0] != '\0' ? std::string(t->error_text)
                                                      : curl_easy_strerror(result),
                .timed_out = result == CURLE_OPERATION_TIMEDOUT,
            };
        } else if (!t->head_ready) {
            t->status = t->parsing_status;
            t->headers = std::move(t->parsing_headers);
            t->head_ready = true;
        }
        w = take_waiter(*t);
    }
    release_handle(*t);
    defer(std::move(w));
}

void CurlService::release_handle(Transfer& t) {
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    CURL* easy = std::exchange(t.easy, nullptr);
    if (!easy) return;
    if constexpr (kResetHandlesReusable) {
        curl_easy_reset(easy);
        std::lock_guard lock(mu_);
        if (spare_.size() < kSpareHandles) {
            spare_.push_back(easy);
            return;
        }
    }
    curl_easy_cleanup(easy);
}

void CurlService::socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
}

// After every call into curl: collect finished transfers, run what curl asked to run at once,
// then resume the coroutines whose transfers moved on.
void CurlService::drive() {
    for (;;) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        if (run_now_) {
            run_now_ = false;
            socket_action(CURL_SOCKET_TIMEOUT, 0);
            continue;
        }
        if (!ready_now_.empty()) {
            const auto [fd, events] = ready_now_.back();
            ready_now_.pop_back();
            if (watches_.contains(fd)) socket_action(fd, events);
            continue;
        }
        break;
    }
    // With nothing running, a timer left armed early would only hold the context awake.
    if (active_.empty() && armed_) {
        timer_->cancel();
        armed_.reset();
        due_.reset();
    }
    for (auto& w : resumes_) w.handler->resume();
    resumes_.clear();
}

void CurlService::arm(const std::shared_ptr<Watch>& w) {
    short events = 0;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
        w->reading = true;
        await(w, Socket::wait_read);
        events |= POLLIN;
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
        w->writing = true;
        await(w, Socket::wait_write);
        events |= POLLOUT;
    }
    if (events == 0) return;
    // Asio's reactor reports edges: a socket that became ready before its wait was armed (a
    // writable socket, data left unread by a paused transfer) would never be reported.
    pollfd p{.fd = w->fd, .events = events, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return;
    const bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
    int ready = 0;
    if ((events & POLLIN) && (failed || (p.revents & POLLIN))) ready |= CURL_CSELECT_IN;
    if ((events & POLLOUT) && (failed || (p.revents & POLLOUT))) ready |= CURL_CSELECT_OUT;
    if (ready) ready_now_.emplace_back(w->fd, ready);
}

// Sockets and the timer complete on the bare context: a cancelled wait ends there, and only a
// real event takes a turn on the strand.
void CurlService::await(const std::shared_ptr<Watch>& w, Socket::wait_type type) {
    w->socket.async_wait(type, [this, w, round = w->round, type](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        asio::dispatch(*strand_, [this, w, round, type] {
            if (w->closed || w->round != round) return;
            const bool read = type == Socket::wait_read;
            (read ? w->reading : w->writing) = false;
            socket_action(w->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            if (!w->closed) arm(w);
            drive();
        });
    });
}

int CurlService::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& s = *static_cast<CurlService*>(self);
    auto it = s.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == s.watches_.end()) return 0;
        auto w = it->second;
        w->wanted = 0;
        w->quiet();
        if (!w->owned) {
            error_code ignored;
            w->socket.release(ignored);
            w->closed = true;
            s.watches_.erase(it);
        }
        return 0;
    }
    std::shared_ptr<Watch> w;
    if (it != s.watches_.end()) {
        w = it->second;
    } else {
        // A descriptor curl made on its own (its resolver's wake-up pair): watched, not owned.
        w = std::make_shared<Watch>(s.strand_->get_inner_executor());
        w->fd = fd;
        w->owned = false;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : AF_UNIX;
        error_code ec;
        w->socket.assign(asio::generic::stream_protocol(family, 0), fd, ec);
        if (ec) return -1;
        s.watches_.emplace(fd, w);
    }
    const int wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    // Cancelling drops both directions' waits; arm() then renews the ones still wanted.
    if ((w->reading && !(wanted & CURL_POLL_IN)) || (w->writing && !(wanted & CURL_POLL_OUT))) w->quiet();
    w->wanted = wanted;
    s.arm(w);
    return 0;
}

// curl must not be called back into from here: a time-out of 0 runs in drive(). curl moves
// its next time-out often, mostly later; the timer then stays armed for the earlier moment and
// is set again when it fires, so it is rarely cancelled (each cancel wakes a thread).
int CurlService::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& s = *static_cast<CurlService*>(self);
    if (!s.timer_) return 0;
    if (timeout_ms < 0) {
        s.due_.reset();
        if (s.armed_) s.timer_->cancel();  // an armed wait would keep the context running
        s.armed_.reset();
        return 0;
    }
    if (timeout_ms == 0) {
        s.due_.reset();
        s.run_now_ = true;
        return 0;
    }
    s.due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!s.armed_ || *s.armed_ > *s.due_) s.arm_timer(*s.due_);
    return 0;
}

void CurlService::arm_timer(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, round = ++timer_round_](const error_code& ec) {
        if (ec) return;
        asio::dispatch(*strand_, [this, round] {
            if (round != timer_round_) return;  // fired before it was set again
            armed_.reset();
            if (!due_) return;
            if (std::chrono::steady_clock::now() < *due_) return arm_timer(*due_);
            due_.reset();
            socket_action(CURL_SOCKET_TIMEOUT, 0);
            drive();
        });
    });
}

curl_socket_t CurlService::on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto& s = *static_cast<CurlService*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    auto w = std::make_shared<Watch>(s.strand_->get_inner_executor());
    // Asio drops a socket it opened itself from epoll only by closing it; a child that kept a
    // copy kept the registration too, pointing at reactor state the next registration reuses,
    // and the socket's readiness then woke that one (a child's pidfd wait ended at once). So:
    // close-on-exec from the start, and assigned, which makes Asio remove it before the close.
    const int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    error_code ec;
    w->socket.assign(asio::generic::stream_protocol(address->family, address->protocol), fd, ec);
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    w->fd = fd;
    s.watches_.insert_or_assign(w->fd, w);
    return w->fd;
}

int CurlService::on_close(void* self, curl_socket_t fd) {
    auto& s = *static_cast<CurlService*>(self);
    auto it = s.watches_.find(fd);
    if (it == s.watches_.end()) return ::close(fd);
    auto w = std::move(it->second);
    s.watches_.erase(it);
    w->closed = true;
    error_code ec;
    w->socket.close(ec);
    return ec ? -1 : 0;
}

}  // namespace ternivaldo::net
