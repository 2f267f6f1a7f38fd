/*
 * Turns a Request into a Transfer, sets up its curl easy handle and receives the answer through
 * two curl callbacks. make_transfer refuses malformed input and builds the header list;
 * configure_easy runs later, once the transfer has a handle. on_header collects one head at a time
 * in the parsing fields and publishes the final one under the transfer's mutex, and on_body queues
 * the pieces after it. Both take the waiting coroutine under that mutex and hand it to the service
 * after release.
 */
#include "core/net/transfer.hpp"

#include "core/net/ca_roots.hpp"
#include "core/net/curl_service.hpp"
#include "core/net/header_list.hpp"
#include "core/net/url.hpp"

#include <algorithm>
#include <charconv>
#include <new>

namespace ternivaldo::net {

namespace {

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A CR or LF would end the line and start another header, and a NUL would cut short the C string
// given to curl.
std::optional<HttpError> check_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
        return HttpError{.message = "invalid header name \"" + std::string(name) + "\""};
    }
    // The explicit length keeps the NUL in the search set; as a plain literal the set would end
    // before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return HttpError{.message = "invalid value for header \"" + std::string(name) + "\": CR, LF or NUL"};
    }
    return std::nullopt;
}

// curl calls this once for each header line, the status line and the closing blank line included.
// Any return value other than `length` makes curl fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.head_ready) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // The count starts anew at each status line, so the limit holds for each head and not for the
    // sum over interim answers and redirects.
    t.head_bytes = line.starts_with("HTTP/") ? length : t.head_bytes + length;
    if (t.head_bytes > kAnswerHeadLimit) {
        t.head_too_large = true;
        return 0;  // curl ends the transfer
    }
    if (line.starts_with("HTTP/")) {
        t.parsing_headers.clear();
        t.parsing_status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            // "HTTP/1.1 404 Not Found" gives "404"; a status line without a space leaves the
            // status at 0.
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.parsing_status);
        }
        return length;
    }
    if (line.empty()) {
        const unsigned st = t.parsing_status;
        // Mirrors what curl will follow. A 3xx without a Location, such as a 304, leads nowhere
        // and is published as the final answer.
        const bool redirect_followed = t.follows_redirects && st >= 300 && st < 400 &&
                                       find_header(t.parsing_headers, "location").has_value();
        // An interim answer waits for the final one; a 101 is final, since no request of
        // ours asks for an upgrade, and curl would otherwise read on as if in the new protocol.
        if ((st < 200 && st != 101) || redirect_followed) {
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
        t.service->defer(std::move(w));
        return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
        // A value "a" followed by the line "  b" becomes "a b". A folded line before any header
        // has nothing to extend and is dropped.
        if (!t.parsing_headers.empty())
            t.parsing_headers.back().value.append(" ").append(trim_optional_white_space(line));
        return length;
    }
    // Split at the first colon, so "Host: a:80" keeps "a:80" as its value. A line without a colon
    // is passed over.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t.parsing_headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_optional_white_space(line.substr(colon + 1)))});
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
        // Tested before the piece is added, so the queue may pass the mark by one piece. Nothing
        // may be stored on this path, or the repeated bytes would appear twice in the body.
        if (t.buffered >= kPauseAbove) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again once resumed
        }
        if (!t.head_ready) {  // a head without its blank line; keep what was parsed
            t.status = t.parsing_status;
            t.headers = std::move(t.parsing_headers);
            t.head_ready = true;
        }
        // Copied, because curl reuses its buffer after the callback returns.
        t.chunks.emplace_back(data, length);
        t.buffered += length;
        w = take_waiter(t);
    }
    t.service->defer(std::move(w));
    return length;
}

// curl_easy_setopt is variadic and converts nothing, so T must be the exact type the option reads:
// hence 1L and long{...} for numbers.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
    curl_easy_setopt(easy, option, value);
}

}  // namespace

ClientState::ClientState(ClientSettings s) : settings(std::move(s)) {
    proxies = proxy_settings_from(settings.environment ? settings.environment : EnvLookup(process_env));
    // Views the member and not `s`, which has been moved from.
    const std::string_view roots = settings.ca_bundle_pem ? std::string_view(*settings.ca_bundle_pem) : embedded::kCaBundlePem;
    // The blob only points at the roots. Each transfer's shared pointer to this state keeps them
    // in place while its handle needs them.
    ca_blob = {const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
}

// curl does not copy the header list, so it belongs to the transfer and lives as long as the
// handle. Either may still be null if the transfer was never started.
Transfer::~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
}

HttpError cancelled_error(bool head_seen) {
    return HttpError{.kind = head_seen ? HttpErrorKind::body : HttpErrorKind::no_response,
                     .message = "request cancelled"};
}

std::optional<HttpError> refused_request(const Request& request) {
    for (const auto& h : request.headers) {
        if (auto refused = check_header(h.name, h.value)) return refused;
    }
    if (request.bearer) {
        if (auto refused = check_header("Authorization", *request.bearer)) return refused;
    }
    if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char)) {
        return HttpError{.message = "invalid request method \"" + request.method + "\""};
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(std::shared_ptr<const ClientState> client,
                                                                  Request request) {
    if (auto refused = refused_request(request)) return std::unexpected(std::move(*refused));

    auto t = std::make_shared<Transfer>();
    // Moved in before anything points at it: the URL, method and body that curl is later given
    // live in the transfer.
    t->request = std::move(request);
    t->client = std::move(client);
    const Request& r = t->request;
    std::string line;
    // Linked at the kept tail: curl_slist_append walks the whole list for every entry.
    curl_slist* tail = nullptr;
    auto append = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        line.assign(a).append(b).append(c);
        // curl_slist_append copies the text, so `line` can serve again for the next entry.
        curl_slist* entry = curl_slist_append(nullptr, line.c_str());
        // Entries linked so far hang on the transfer, whose destructor frees them when this
        // throws.
        if (!entry) throw std::bad_alloc();
        (tail ? tail->next : t->header_list) = entry;
        tail = entry;
    };
    for (const auto& h : r.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        if (h.value.empty()) {
            append(h.name, ";");
        } else {
            append(h.name, ": ", h.value);
        }
    }
    if (r.bearer) append("Authorization: Bearer ", *r.bearer);
    // curl would add these on its own; a relayed request must carry only what it was given.
    if (!find_header(r.headers, "expect")) append("Expect:");
    if (!r.body.empty() && !find_header(r.headers, "content-type")) append("Content-Type:");
    return t;
}

// Needs t.easy set. The handle receives pointers to `t`, its error buffer, header list and body,
// so the transfer must stay at its address until curl is done with it.
void configure_easy(Transfer& t) {
    CURL* easy = t.easy;
    const Request& r = t.request;
    const ClientSettings& settings = t.client->settings;
    set(easy, CURLOPT_URL, r.url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_ERRORBUFFER, t.error_text);
    set(easy, CURLOPT_HTTPHEADER, t.header_list);
    set(easy, CURLOPT_HEADERFUNCTION, &on_header);
    set(easy, CURLOPT_HEADERDATA, &t);
    set(easy, CURLOPT_WRITEFUNCTION, &on_body);
    set(easy, CURLOPT_WRITEDATA, &t);
    // NOBODY also tells curl to expect no body, where a custom method "HEAD" would leave it
    // waiting for the announced length.
    if (r.method == "HEAD") {
        set(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || !r.body.empty()) {  // a body alone would turn curl's GET into POST
        set(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // The size is passed because a body may hold NUL bytes, where curl's own strlen would stop.
    // The bytes are not copied.
    if (!r.body.empty()) {
        set(easy, CURLOPT_POSTFIELDS, r.body.data());
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    if (r.timeout) set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
    if (settings.connect_timeout) set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    if (settings.max_redirects > 0) {
        // Set together with curl's option, so that on_header holds back just the redirects curl
        // goes on to follow.
        t.follows_redirects = true;
        set(easy, CURLOPT_FOLLOWLOCATION, 1L);
        set(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
    }
    if (settings.user_agent) set(easy, CURLOPT_USERAGENT, settings.user_agent->c_str());
    // An empty proxy also keeps curl from reading the environment on its own.
    const ProxySettings& proxies = t.client->proxies;
    const std::string& proxy = proxies.for_url(r.url);
    set(easy, CURLOPT_PROXY, proxy.c_str());
    if (!proxies.no_proxy.empty()) set(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    set(easy, CURLOPT_PROXY_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    // curl copies the roots into every request's settings, which costs a plain-HTTP request
    // more than the exchange itself; only a request that may meet TLS gets them.
    const curl_blob* roots = &t.client->ca_blob;
    if (t.follows_redirects || !has_http_scheme(r.url) || r.url.starts_with("https://")) {
        set(easy, CURLOPT_CAINFO_BLOB, roots);
        set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // TLS to the proxy itself has trust options of its own, needed even when the target URL is
    // plain HTTP.
    if (proxy.starts_with("https://")) {
        set(easy, CURLOPT_PROXY_CAINFO_BLOB, roots);
        set(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    }
}

}  // namespace ternivaldo::net
