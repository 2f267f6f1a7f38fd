// The public face of the client: requests are checked and turned into transfers here, then
// run by the curl multi of the awaiting coroutine's own execution context (curl_service.hpp).
#include "core/net/http_client.hpp"

#include "core/net/curl_service.hpp"
#include "core/net/header_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

namespace ternivaldo::net {
namespace asio = boost::asio;

namespace {

// Folds A to Z only, so the result does not depend on the locale and bytes above 127 compare as
// they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

enum class Until { head, chunk };

// Call with t.mu held. A finished or abandoned transfer counts as ready for either kind of wait,
// since nothing more will come to wake the waiter; the caller then reads the state to learn which
// case it met.
bool ready(const Transfer& t, Until until) {
    return t.finished || t.abandoned || (until == Until::head ? t.head_ready : !t.chunks.empty());
}

// Ends the transfer when the awaiting coroutine is cancelled.
struct Canceller {
    // Weak, so that a canceller still sitting in the slot after its wait does not keep the
    // transfer alive.
    std::weak_ptr<Transfer> transfer;

    // Marks and takes under the lock, then stops and resumes without it, because the woken
    // coroutine locks the same mutex to read the state. It finds `abandoned` set there and reports
    // a cancelled request.
    void operator()(asio::cancellation_type) const {
        auto t = transfer.lock();
        if (!t) return;
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t->mu);
            // A transfer that has already finished keeps its outcome: a late cancellation neither
            // marks it abandoned nor stops it.
            if (t->finished) return;
            t->abandoned = true;
            w = take_waiter(*t);
        }
        t->service->stop(t);
        if (w) w->handler->resume();
    }
};

// Suspends the coroutine until `until` holds for the transfer, or the wait is cancelled.
asio::awaitable<void> wait_for(std::shared_ptr<Transfer> t, Until until) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler, std::shared_ptr<Transfer> t, Until until) {
            // The slot and the executor are read before the handler is moved into the post or the
            // waiter below.
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Tracked work keeps the context's run loop from returning while this coroutine waits
            // with nothing else queued there.
            asio::any_io_executor work =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            // One lock covers both the test and the storing of the waiter. If curl's callback
            // could set its state between the two, it would find no waiter to wake, and the
            // coroutine would sleep through the event.
            std::lock_guard lock(t->mu);
            if (ready(*t, until)) {
                // Posted, since an Asio initiation must not call its handler from within itself.
                asio::post(work, std::move(handler));
                return;
            }
            if (slot.is_connected()) slot.template emplace<Canceller>(t);
            t->service->track(t);
            using Handler = decltype(handler);
            t->waiter = Waiter{std::make_unique<Waiter::Holder<Handler>>(std::move(handler), std::move(work))};
        },
        asio::use_awaitable, std::move(t), until);
}

}  // namespace

// The view points into `headers` and holds only while that list stays unchanged; the same goes for
// the views of find_headers.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& h : headers) {
        if (iequals(h.name, name)) values.push_back(h.value);
    }
    return values;
}

// Gathers the elements of all Content-Length fields and demands that each be a whole decimal
// number equal to those before it. With no such field, the result is usable and has no length.
AnswerFraming answer_framing(const Headers& headers) {
    if (find_header(headers, "transfer-encoding")) return {};
    AnswerFraming framing;
    for (const auto value : find_headers(headers, "content-length")) {
        // One field may hold a list ("5, 5"), as repeated fields do.
        for (const std::string_view text : list_elements(value)) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // "5, 5" gives 5. "5, 6" fails on the second element, "5x" because parsing stops
            // before the x, and "5," on its empty last element. A number beyond 64 bits fails
            // through `ec`.
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
                (framing.length && *framing.length != n))
                return {.usable = false, .length = std::nullopt};
            framing.length = n;
        }
    }
    return framing;
}

Request& Request::json(std::string text) {
    body = std::move(text);
    headers.push_back({"Content-Type", "application/json"});
    return *this;
}

HttpClient::HttpClient() : HttpClient(ClientSettings{}) {}

// The state is const once built, so copies of the client share it across threads without a lock.
HttpClient::HttpClient(ClientSettings settings) : state_(std::make_shared<const ClientState>(std::move(settings))) {}

HttpClient HttpClient::proxy_client(EnvLookup environment) {
    return HttpClient(ClientSettings{
        .connect_timeout = std::chrono::seconds(5),
        .environment = std::move(environment),
    });
}

HttpClient HttpClient::service_client(std::string_view version, EnvLookup environment) {
    return HttpClient(ClientSettings{
        .connect_timeout = std::chrono::seconds(15),
        .max_redirects = 10,
        .user_agent = "Ternivaldo/" + std::string(version),
        .environment = std::move(environment),
    });
}

const ClientSettings& HttpClient::settings() const { return state_->settings; }

bool HttpClient::may_proxy(std::string_view url) const { return !state_->proxies.for_url(url).empty(); }

// Not a coroutine itself: g++ 12 mishandles a by-value coroutine parameter built from a
// temporary inside a co_await expression (`co_await client.send({.url = u})`), so the request
// is moved into its transfer here, and only shared pointers cross into the coroutine.
asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) const {
    return await_head(make_transfer(state_, std::move(request)));
}

// A refusal from make_transfer travels in `prepared` and comes out at the first await, before any
// curl service is looked up. Otherwise the transfer is prepared, started, and its state read in a
// loop until there is a head or a failure.
asio::awaitable<std::expected<Response, HttpError>> HttpClient::await_head(
    std::expected<std::shared_ptr<Transfer>, HttpError> prepared) {
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto t = std::move(*prepared);
    const auto executor = co_await asio::this_coro::executor;
    CurlService& service = CurlService::of(executor);
    if (auto failed = service.prepare(*t)) co_return std::unexpected(std::move(*failed));
    service.start(t);
    // Made before the first wait, so that it owns the running transfer: if the coroutine fails or
    // is destroyed while suspended, this object's destructor stops curl.
    Response response(t);
    for (;;) {
        std::optional<HttpError> failed;
        bool head = false;
        {
            std::lock_guard lock(t->mu);
            // The head is looked at before the error. A transfer that failed after its head still
            // yields a Response, and next_chunk() reports the failure once the received pieces are
            // read.
            if (t->head_ready) {
                head = true;
                response.status_ = t->status;
                // Can be moved out, because the curl callbacks leave `headers` alone once
                // head_ready is set.
                response.headers_ = std::move(t->headers);
            } else if (t->error) {
                failed = t->error;
            } else if (t->abandoned || t->finished) {
                failed = cancelled_error(false);
            }
        }
        if (head) co_return std::move(response);
        if (failed) co_return std::unexpected(std::move(*failed));
        // Reached with the lock released. A wake-up carries no result of its own, so the loop
        // reads the state again.
        co_await wait_for(t, Until::head);
    }
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

// The old transfer moves into `dropped`, whose destructor stops it at the end of the block.
// Assigning the pointer alone would let go of a transfer that may still be running.
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        Response dropped(std::move(*this));
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
    }
    return *this;
}

Response::~Response() {
    if (!transfer_) return;
    bool running;
    {
        std::lock_guard lock(transfer_->mu);
        running = !transfer_->finished;
        // Makes the next body callback return 0, which ends the transfer in curl even if that
        // callback runs before the stop is handled.
        transfer_->abandoned = true;
        transfer_->chunks.clear();
    }
    if (running) {
        // Read out first, since the call moves transfer_ away.
        CurlService* service = transfer_->service;
        service->stop(std::move(transfer_));
    }
}

unsigned Response::status() const { return status_; }

std::size_t Response::buffered_bytes() const {
    if (!transfer_) return 0;
    std::lock_guard lock(transfer_->mu);
    return transfer_->buffered;
}

bool Response::next_chunk_ready() const {
    // A Response without a transfer counts as ready, because next_chunk() then fails at once.
    if (!transfer_) return true;
    std::lock_guard lock(transfer_->mu);
    return !transfer_->chunks.empty() || transfer_->error || transfer_->finished || transfer_->abandoned;
}

const Headers& Response::headers() const { return headers_; }

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers_, name); }

std::optional<std::uint64_t> Response::content_length() const { return answer_framing(headers_).length; }

// Each round takes one decision under the lock and acts on it after release. Queued pieces come
// before an error or the end, so bytes that arrived ahead of a failure are still delivered.
asio::awaitable<std::expected<std::optional<std::string>, HttpError>> Response::next_chunk() {
    if (!transfer_) co_return std::unexpected(cancelled_error(true));
    auto& t = *transfer_;
    for (;;) {
        std::optional<std::string> chunk;
        std::optional<HttpError> failed;
        bool at_end = false;
        bool unpause = false;
        {
            std::lock_guard lock(t.mu);
            if (!t.chunks.empty()) {
                chunk = std::move(t.chunks.front());
                t.chunks.pop_front();
                t.buffered -= chunk->size();
                // on_body pauses at kPauseAbove, and reading resumes only once the reader has
                // drained to kResumeBelow, so curl is not toggled for every piece. Clearing the
                // flag here means one resume for each pause.
                if (t.paused && t.buffered <= kResumeBelow) {
                    t.paused = false;
                    unpause = true;
                }
            } else if (t.error) {
                // Copied and not moved, so that a further call reports the same failure.
                failed = t.error;
            } else if (t.finished) {
                at_end = true;
            } else if (t.abandoned) {
                failed = cancelled_error(true);
            }
        }
        // Outside the lock, since on_body takes the same mutex when curl hands over the held
        // bytes.
        if (unpause) t.service->resume_reading(transfer_);
        if (chunk) co_return std::move(chunk);
        if (failed) co_return std::unexpected(std::move(*failed));
        if (at_end) co_return std::optional<std::string>{};
        co_await wait_for(transfer_, Until::chunk);
    }
}

asio::awaitable<std::expected<std::string, HttpError>> Response::read_all(std::size_t limit) {
    const auto too_long = [limit] {
        return HttpError{.kind = HttpErrorKind::body, .message = "response body exceeds " + std::to_string(limit) + " bytes"};
    };
    const auto framing = answer_framing(headers_);
    if (!framing.usable)
        co_return std::unexpected(HttpError{.kind = HttpErrorKind::body, .message = "differing Content-Length values"});
    if (framing.length && *framing.length > limit) co_return std::unexpected(too_long());
    std::string body;
    // Bounded by the check above: a head cannot make this reserve more than `limit` bytes.
    if (framing.length) body.reserve(*framing.length);
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        // A body of exactly `limit` bytes passes. With a limit of 10 and 8 bytes held, a piece of
        // 2 is taken and a piece of 3 fails before it is appended.
        if (body.size() + (*chunk)->size() > limit) co_return std::unexpected(too_long());
        // A body whose length is known fills the room reserved for it: taking the first chunk's
        // own buffer would drop that room, and the growth would copy the body again.
        if (body.empty() && !framing.length) {
            body = std::move(**chunk);
        } else {
            body.append(**chunk);
        }
        // The next pieces are often there already, and curl reads more as they are taken: the
        // loop's other connections get their turn between pieces, or a large body would hold
        // them until it is all in.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

}  // namespace ternivaldo::net
