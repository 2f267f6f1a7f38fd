// One thread per client owns a curl multi handle; coroutines on any executor hand it
// transfers and are resumed on their own executor. A curl handle is not thread-safe, and the
// gateway's coroutines run on a worker pool, so a dedicated thread is the simplest owner that
// never blocks a worker; connections are pooled per client and reused by every request.
#include "core/net/http_client.hpp"

#include "core/net/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ternivaldo::embedded {
extern const std::string_view kCaBundlePem;
}

namespace ternivaldo::net {
namespace asio = boost::asio;

namespace {

// Body bytes held for a slow reader before curl is paused, and the level that resumes it.
constexpr std::size_t kPauseAbove = 256 * 1024;
constexpr std::size_t kResumeBelow = 64 * 1024;
constexpr std::size_t kSpareHandles = 64;
constexpr long kIdleConnections = 256;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<HttpError> check_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
        return HttpError{.message = "invalid header name \"" + std::string(name) + "\""};
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return HttpError{.message = "invalid value for header \"" + std::string(name) + "\": CR, LF or NUL"};
    }
    return std::nullopt;
}

HttpError cancelled_error(bool head_seen) {
    return HttpError{.kind = head_seen ? HttpErrorKind::body : HttpErrorKind::no_response,
                     .message = "request cancelled"};
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class PendingWaits;

// A suspended coroutine: its completion handler and a tracked executor, which keeps the
// caller's context from running out of work while curl still has the transfer. (Asio's own
// any_completion_handler loses the handler's cancellation slot in this Boost release.)
struct Waiter {
    struct Erased {
        virtual ~Erased() = default;
        virtual void post() = 0;
    };
    template <class Handler>
    struct Holder final : Erased {
        Holder(Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
        void post() override { asio::post(work, std::move(handler)); }
        Handler handler;
        asio::any_io_executor work;
    };

    std::unique_ptr<Erased> handler;
    PendingWaits* registry = nullptr;
};

}  // namespace

struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (header_list) curl_slist_free_all(header_list);
        if (easy) curl_easy_cleanup(easy);
    }

    Request request;
    HttpClient::Engine* engine = nullptr;  // the owner while it runs; used on its thread only
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool follows_redirects = false;
    char error_text[CURL_ERROR_SIZE] = {};

    // Head being parsed; touched only by the curl thread.
    unsigned parsing_status = 0;
    Headers parsing_headers;

    std::mutex mu;
    bool head_ready = false;  // written only by the curl thread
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

namespace {

// Drops the waits of a context that shuts down with transfers still pending, so the coroutine
// frames they hold are destroyed with the context instead of leaking.
class PendingWaits : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit PendingWaits(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Transfer>& t) {
        std::lock_guard lock(mu_);
        waits_[t.get()] = t;
    }
    void remove(Transfer* t) {
        std::lock_guard lock(mu_);
        waits_.erase(t);
    }

private:
    void shutdown() override {
        std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waits;
        {
            std::lock_guard lock(mu_);
            waits.swap(waits_);
        }
        std::vector<Waiter> dropped;
        for (auto& [raw, weak] : waits) {
            auto t = weak.lock();
            if (!t) continue;
            std::lock_guard lock(t->mu);
            if (t->waiter) dropped.push_back(std::move(*t->waiter));
            t->waiter.reset();
        }
    }

    std::mutex mu_;
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waits_;
};

// Called with t.mu held.
std::optional<Waiter> take_waiter(Transfer& t) {
    std::optional<Waiter> w = std::move(t.waiter);
    t.waiter.reset();
    if (w) w->registry->remove(&t);
    return w;
}

void resume(std::optional<Waiter> w) {
    if (w) w->handler->post();
}

enum class Until { head, chunk };

bool ready(const Transfer& t, Until until) {
    return t.finished || t.abandoned || (until == Until::head ? t.head_ready : !t.chunks.empty());
}

}  // namespace

struct HttpClient::Engine {
    explicit Engine(ClientSettings s);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::expected<std::shared_ptr<Transfer>, HttpError> prepare(Request request);
    void submit(std::shared_ptr<Transfer> t) {
        in_flight.fetch_add(1, std::memory_order_relaxed);
        command(Command::add, std::move(t));
    }
    void unpause(std::shared_ptr<Transfer> t) { command(Command::unpause, std::move(t)); }
    void remove(std::shared_ptr<Transfer> t) { command(Command::remove, std::move(t)); }
    // Curl thread only: resumes the waiter once the current round of curl work is done, so a
    // small answer's head, body and end reach its reader in one hop instead of three.
    void defer(std::optional<Waiter> w) {
        if (w) deferred_.push_back(std::move(*w));
    }

    ClientSettings settings;
    std::atomic<std::size_t> in_flight{0};  // submitted transfers whose handle is still out

private:
    struct Command {
        enum Kind { add, unpause, remove } kind;
        std::shared_ptr<Transfer> transfer;
    };

    void command(Command::Kind kind, std::shared_ptr<Transfer> t);
    void run();
    void apply(Command& c);
    void finish(CURL* easy, CURLcode result);
    void release_handle(Transfer& t);
    CURL* take_handle();

    ProxySettings proxies_;
    curl_blob ca_blob_{};
    CURLM* multi_ = nullptr;

    std::mutex mu_;  // guards commands_, stopping_, spare_
    std::vector<Command> commands_;
    bool stopping_ = false;
    std::vector<CURL*> spare_;

    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
    std::vector<Waiter> deferred_;                                 // curl thread only
    std::thread thread_;
};

namespace {

// Suspends the coroutine until `until` holds for the transfer, or the wait is cancelled.
struct Canceller {
    std::weak_ptr<HttpClient::Engine> engine;
    std::weak_ptr<Transfer> transfer;

    void operator()(asio::cancellation_type) const {
        auto t = transfer.lock();
        if (!t) return;
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t->mu);
            if (t->finished) return;
            t->abandoned = true;
            w = take_waiter(*t);
        }
        if (auto e = engine.lock()) e->remove(t);
        resume(std::move(w));
    }
};

asio::awaitable<void> wait_for(std::shared_ptr<HttpClient::Engine> engine, std::shared_ptr<Transfer> t, Until until) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler, std::shared_ptr<HttpClient::Engine> engine, std::shared_ptr<Transfer> t, Until until) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor work =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto& registry = asio::use_service<PendingWaits>(asio::query(work, asio::execution::context));
            std::lock_guard lock(t->mu);
            if (ready(*t, until)) {
                asio::post(work, std::move(handler));
                return;
            }
            if (slot.is_connected()) slot.template emplace<Canceller>(engine, t);
            registry.add(t);
            using Handler = decltype(handler);
            t->waiter = Waiter{std::make_unique<Waiter::Holder<Handler>>(std::move(handler), std::move(work)), &registry};
        },
        asio::use_awaitable, std::move(engine), std::move(t), until);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.head_ready) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        t.parsing_headers.clear();
        t.parsing_status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.parsing_status);
        }
        return length;
    }
    if (line.empty()) {
        const unsigned st = t.parsing_status;
        const bool redirect_followed = t.follows_redirects && st >= 300 && st < 400 &&
                                       find_header(t.parsing_headers, "location").has_value();
        if (st < 200 || redirect_followed) {
            t.parsing_headers.clear();
            return length;
        }
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t.mu);
            if (t.abandoned) return 0;
            t.status = st;
            t.headers = std::move(t.parsing_headers);
            t.head_ready = true;
            w = take_waiter(t);
        }
        t.engine->defer(std::move(w));
        return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
        if (!t.parsing_headers.empty()) t.parsing_headers.back().value.append(" ").append(trim_ows(line));
        return length;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t.parsing_headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::optional<Waiter> w;
    {
        std::lock_guard lock(t.mu);
        if (t.abandoned) return 0;
        if (t.buffered >= kPauseAbove) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again once resumed
        }
        if (!t.head_ready) {  // a head without its blank line; keep what was parsed
            t.status = t.parsing_status;
            t.headers = std::move(t.parsing_headers);
            t.head_ready = true;
        }
        t.chunks.emplace_back(data, length);
        t.buffered += length;
        w = take_waiter(t);
    }
    t.engine->defer(std::move(w));
    return length;
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
    curl_easy_setopt(easy, option, value);
}

}  // namespace

HttpClient::Engine::Engine(ClientSettings s) : settings(std::move(s)) {
    init_curl_once();
    proxies_ = proxy_settings_from(settings.environment ? settings.environment : EnvLookup(process_env));
    const std::string_view roots = settings.ca_bundle_pem ? std::string_view(*settings.ca_bundle_pem) : embedded::kCaBundlePem;
    ca_blob_ = {const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    // curl sizes its idle-connection cache by the handles currently added; ours come and go
    // per request, so without a fixed size kept-alive connections would be closed.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
    thread_ = std::thread([this] { run(); });
}

HttpClient::Engine::~Engine() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, t] : active_) {
        curl_multi_remove_handle(multi_, easy);
        std::lock_guard lock(t->mu);
        t->finished = true;
    }
    active_.clear();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
}

CURL* HttpClient::Engine::take_handle() {
    {
        std::lock_guard lock(mu_);
        if (!spare_.empty()) {
            CURL* easy = spare_.back();
            spare_.pop_back();
            return easy;
        }
    }
    return curl_easy_init();
}

void HttpClient::Engine::release_handle(Transfer& t) {
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    CURL* easy = std::exchange(t.easy, nullptr);
    if (!easy) return;
    in_flight.fetch_sub(1, std::memory_order_relaxed);
    curl_easy_reset(easy);
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareHandles) {
        spare_.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

std::expected<std::shared_ptr<Transfer>, HttpError> HttpClient::Engine::prepare(Request request) {
    for (const auto& h : request.headers) {
        if (auto refused = check_header(h.name, h.value)) return std::unexpected(std::move(*refused));
    }
    if (request.bearer) {
        if (auto refused = check_header("Authorization", *request.bearer)) return std::unexpected(std::move(*refused));
    }
    if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char)) {
        return std::unexpected(HttpError{.message = "invalid request method \"" + request.method + "\""});
    }

    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->engine = this;
    const Request& r = t->request;
    t->easy = take_handle();
    if (!t->easy) return std::unexpected(HttpError{.message = "curl_easy_init failed"});
    CURL* easy = t->easy;

    auto append = [&](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
    for (const auto& h : r.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (r.bearer) append("Authorization: Bearer " + *r.bearer);
    // curl would add these on its own; a relayed request must carry only what it was given.
    if (!find_header(r.headers, "expect")) append("Expect:");
    if (!r.body.empty() && !find_header(r.headers, "content-type")) append("Content-Type:");

    set(easy, CURLOPT_URL, r.url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_ERRORBUFFER, t->error_text);
    set(easy, CURLOPT_HTTPHEADER, t->header_list);
    set(easy, CURLOPT_HEADERFUNCTION, &on_header);
    set(easy, CURLOPT_HEADERDATA, t.get());
    set(easy, CURLOPT_WRITEFUNCTION, &on_body);
    set(easy, CURLOPT_WRITEDATA, t.get());
    if (r.method == "HEAD") {
        set(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || !r.body.empty()) {  // a body alone would turn curl's GET into POST
        set(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (!r.body.empty()) {
        set(easy, CURLOPT_POSTFIELDS, r.body.data());
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    if (r.timeout) set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
    if (settings.connect_timeout) set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    if (settings.max_redirects > 0) {
        t->follows_redirects = true;
        set(easy, CURLOPT_FOLLOWLOCATION, 1L);
        set(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
    }
    if (settings.user_agent) set(easy, CURLOPT_USERAGENT, settings.user_agent->c_str());
    // An empty proxy also keeps curl from reading the environment on its own.
    const std::string& proxy = proxies_.for_url(r.url);
    set(easy, CURLOPT_PROXY, proxy.c_str());
    if (!proxies_.no_proxy.empty()) set(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    set(easy, CURLOPT_PROXY_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    // curl copies the roots into every request's settings, which costs a plain-HTTP request
    // more than the exchange itself; only a request that may meet TLS gets them.
    if (t->follows_redirects || !has_http_scheme(r.url) || r.url.starts_with("https://")) {
        set(easy, CURLOPT_CAINFO_BLOB, &ca_blob_);
        set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (proxy.starts_with("https://")) {
        set(easy, CURLOPT_PROXY_CAINFO_BLOB, &ca_blob_);
        set(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    }
    return t;
}

void HttpClient::Engine::command(Command::Kind kind, std::shared_ptr<Transfer> t) {
    bool wake;
    {
        std::lock_guard lock(mu_);
        // Pending commands mean a wake-up is already on its way; the thread takes them all.
        wake = commands_.empty();
        commands_.push_back({kind, std::move(t)});
    }
    if (wake) curl_multi_wakeup(multi_);
}

void HttpClient::Engine::run() {
    std::vector<Command> batch;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            batch.swap(commands_);
        }
        for (auto& c : batch) apply(c);
        batch.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        for (auto& w : deferred_) w.handler->post();
        deferred_.clear();
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

void HttpClient::Engine::apply(Command& c) {
    Transfer& t = *c.transfer;
    switch (c.kind) {
    case Command::add: {
        bool abandoned;
        {
            std::lock_guard lock(t.mu);
            abandoned = t.abandoned;
        }
        if (abandoned || !t.easy) {
            release_handle(t);
            return;
        }
        if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
            std::optional<Waiter> w;
            {
                std::lock_guard lock(t.mu);
                t.finished = true;
                t.error = HttpError{.message = "curl_multi_add_handle failed"};
                w = take_waiter(t);
            }
            release_handle(t);
            defer(std::move(w));
            return;
        }
        active_.emplace(t.easy, c.transfer);
        return;
    }
    case Command::unpause:
        if (t.easy && active_.contains(t.easy)) curl_easy_pause(t.easy, CURLPAUSE_CONT);
        return;
    case Command::remove:
        if (!t.easy || !active_.contains(t.easy)) return;
        curl_multi_remove_handle(multi_, t.easy);
        active_.erase(t.easy);
        std::optional<Waiter> w;
        {
            std::lock_guard lock(t.mu);
            t.finished = true;
            if (!t.error) t.error = cancelled_error(t.head_ready);
            w = take_waiter(t);
        }
        release_handle(t);
        defer(std::move(w));
        return;
    }
}

void HttpClient::Engine::finish(CURL* easy, CURLcode result) {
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
            t->error = HttpError{
                .kind = t->head_ready ? HttpErrorKind::body : HttpErrorKind::no_response,
                .message = t->error_text[0] != '\0' ? std::string(t->error_text) : curl_easy_strerror(result),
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

// --- public API ---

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

Request& Request::json(std::string text) {
    body = std::move(text);
    headers.push_back({"Content-Type", "application/json"});
    return *this;
}

HttpClient::HttpClient() : HttpClient(ClientSettings{}) {}

struct HttpClient::Engines {
    std::vector<std::shared_ptr<Engine>> all;

    // The least busy thread, the first of equals: a caller sending one request after another
    // stays on one thread and keeps reusing its connection.
    const std::shared_ptr<Engine>& pick() const {
        const std::shared_ptr<Engine>* best = &all.front();
        for (const auto& e : all) {
            if (e->in_flight.load(std::memory_order_relaxed) < (*best)->in_flight.load(std::memory_order_relaxed)) best = &e;
        }
        return *best;
    }
};

HttpClient::HttpClient(ClientSettings settings) : engines_(std::make_shared<Engines>()) {
    settings.threads = std::max<std::size_t>(settings.threads, 1);
    for (std::size_t i = 0; i < settings.threads; ++i) engines_->all.push_back(std::make_shared<Engine>(settings));
}

HttpClient HttpClient::proxy_client(EnvLookup environment) {
    return HttpClient(ClientSettings{
        .connect_timeout = std::chrono::seconds(5),
        .environment = std::move(environment),
        .threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4),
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

const ClientSettings& HttpClient::settings() const { return engines_->all.front()->settings; }

// Not a coroutine itself: g++ 12 mishandles a by-value coroutine parameter built from a
// temporary inside a co_await expression (`co_await client.send({.url = u})`), so the request
// is moved into its transfer here, and only shared pointers cross into the coroutine.
asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) const {
    const auto& engine = engines_->pick();
    return await_head(engine, engine->prepare(std::move(request)));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::await_head(
    std::shared_ptr<Engine> engine, std::expected<std::shared_ptr<Transfer>, HttpError> prepared) {
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto t = std::move(*prepared);
    engine->submit(t);
    Response response(engine, t);
    for (;;) {
        std::optional<HttpError> failed;
        bool head = false;
        {
            std::lock_guard lock(t->mu);
            if (t->head_ready) {
                head = true;
                response.status_ = t->status;
                response.headers_ = std::move(t->headers);
            } else if (t->error) {
                failed = t->error;
            } else if (t->abandoned || t->finished) {
                failed = cancelled_error(false);
            }
        }
        if (head) co_return std::move(response);
        if (failed) co_return std::unexpected(std::move(*failed));
        co_await wait_for(engine, t, Until::head);
    }
}

Response::Response(std::shared_ptr<HttpClient::Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        Response dropped(std::move(*this));
        engine_ = std::move(other.engine_);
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
        transfer_->abandoned = true;
        transfer_->chunks.clear();
    }
    if (running) engine_->remove(std::move(transfer_));
}

unsigned Response::status() const { return status_; }

std::size_t Response::buffered_bytes() const {
    if (!transfer_) return 0;
    std::lock_guard lock(transfer_->mu);
    return transfer_->buffered;
}

const Headers& Response::headers() const { return headers_; }

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers_, name); }

std::optional<std::uint64_t> Response::content_length() const {
    auto value = header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
    return n;
}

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
                if (t.paused && t.buffered <= kResumeBelow) {
                    t.paused = false;
                    unpause = true;
                }
            } else if (t.error) {
                failed = t.error;
            } else if (t.finished) {
                at_end = true;
            } else if (t.abandoned) {
                failed = cancelled_error(true);
            }
        }
        if (unpause) engine_->unpause(transfer_);
        if (chunk) co_return std::move(chunk);
        if (failed) co_return std::unexpected(std::move(*failed));
        if (at_end) co_return std::optional<std::string>{};
        co_await wait_for(engine_, transfer_, Until::chunk);
    }
}

asio::awaitable<std::expected<std::string, HttpError>> Response::read_all(std::size_t limit) {
    std::string body;
    if (auto length = content_length(); length && *length <= limit) body.reserve(*length);
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        if (body.size() + (*chunk)->size() > limit) {
            co_return std::unexpected(HttpError{.kind = HttpErrorKind::body,
                                                .message = "response body exceeds " + std::to_string(limit) + " bytes"});
        }
        if (body.empty()) {
            body = std::move(**chunk);
        } else {
            body.append(**chunk);
        }
    }
}

}  // namespace ternivaldo::net
