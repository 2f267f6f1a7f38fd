#include "core/gateway/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <expected>
#include <system_error>

#include "core/common/percent_decode.hpp"
#include "core/common/text.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/net/header_list.hpp"

namespace ternivaldo::gateway {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Owns the descriptor through `file`, so dropping the struct closes it. It can be moved but not
// copied.
struct OpenedFile {
    boost::beast::file file;
    bool directory = false;
    std::uint64_t size = 0;
    timespec mtime{};
};

// Decides the status later on: not_found leads to the index page with 404, read_error to an empty
// 500.
enum class OpenFailure { not_found, read_error };

// Errors that mean the name leads nowhere. Not-a-directory belongs here because "/app.js/x" treats
// a file as a folder. A permission error is not in the list, so it counts as a read error.
bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels;
}

OpenFailure failure_of(int error) {
    return is_missing(std::error_code(error, std::generic_category())) ? OpenFailure::not_found
                                                                       : OpenFailure::read_error;
}

// True when `path` (canonical) is `root` (canonical) or lies below it.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    // Compares whole path components, not characters, so "/srv/web2" is not inside "/srv/web". A
    // path shorter than the root fails at the end check before `p` is dereferenced.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Only folders and regular files: reading a FIFO or a device could block or never end. The
// descriptor was opened non-blocking, so opening a FIFO did not wait for a writer either.
std::expected<OpenedFile, OpenFailure> take_descriptor(int fd) {
    // Relies on errno from the failed open, so callers must let no other call change it in
    // between.
    if (fd < 0) return std::unexpected(failure_of(errno));
    OpenedFile opened;
    // Hands ownership over before the checks below, so each early return closes the descriptor.
    opened.file.native_handle(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure::read_error);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure::not_found);
    opened.directory = S_ISDIR(st.st_mode);
    opened.size = static_cast<std::uint64_t>(st.st_size);
    opened.mtime = st.st_mtim;
    return opened;
}

// Shared by both ways of opening, so they behave alike. O_RDONLY also opens folders, which the
// caller needs in order to redirect or look for an index page.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Resolves symlinks by the canonical path, so one that points outside the folder is refused
// like ".." is, and one with an absolute target inside it is followed.
std::expected<OpenedFile, OpenFailure> open_canonical(const fs::path& root_setting, const fs::path& relative) {
    std::error_code ec;
    // The root is resolved too, since it may itself be a symlink; comparing a resolved path with
    // an unresolved root would refuse everything below it.
    const auto root = fs::canonical(root_setting, ec);
    if (ec) return std::unexpected(OpenFailure::not_found);
    auto resolved = fs::canonical(root / relative, ec);
    if (ec) return std::unexpected(is_missing(ec) ? OpenFailure::not_found : OpenFailure::read_error);
    if (!is_inside(resolved, root)) return std::unexpected(OpenFailure::not_found);
    return take_descriptor(::open(resolved.c_str(), kOpenFlags));
}

// Allowed on a connection loop, the one blocking work that is: static serving opens, stats
// and reads a file chunk by chunk right there (a page's files sit in the page cache), so these
// calls take no blocking check.
// Opens `relative` below `root` and nowhere else. The kernel's lookup beneath the folder does
// it in one call; a symlink it refuses to follow there (an absolute target, or ".." in one)
// takes the canonical-path check, which serves it only when it stays inside.
std::expected<OpenedFile, OpenFailure> open_inside(const OpenFolder& root, const fs::path& relative) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    const int fd = static_cast<int>(::syscall(SYS_openat2, root.descriptor(), name, &how, sizeof how));
    if (fd < 0 && (errno == EXDEV || errno == ELOOP || errno == ENOSYS || errno == EPERM))
        return open_canonical(root.path(), relative);
    return take_descriptor(fd);
}

// Drops the nanoseconds, because HTTP dates carry whole seconds. A file changed at 12:00:05.7 is
// announced as 12:00:05, and the same date sent back must compare equal.
std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec));
}

std::string entity_tag(const OpenedFile& f) {
    const auto ns = static_cast<std::uint64_t>(f.mtime.tv_sec) * 1'000'000'000ULL +
                    static_cast<std::uint64_t>(f.mtime.tv_nsec);
    char text[48];
    char* end = text;
    *end++ = '"';
    end = std::to_chars(end, text + sizeof text, ns, 16).ptr;
    *end++ = '-';
    end = std::to_chars(end, text + sizeof text, f.size, 16).ptr;
    *end++ = '"';
    return std::string(text, end);
}

// Strips the weakness mark but keeps the quotes, so both sides are still compared in quoted form.
std::string_view opaque_tag(std::string_view tag) {
    return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// If-None-Match uses the weak comparison: "W/" is ignored on both sides.
bool none_match_hits(std::string_view header, std::string_view etag) {
    return std::ranges::any_of(net::list_elements(header), [&](std::string_view item) {
        return item == "*" || (!item.empty() && opaque_tag(item) == opaque_tag(etag));
    });
}

bool not_modified(const http::fields& headers, const OpenedFile& f, std::string_view etag) {
    if (const auto inm = headers.find(http::field::if_none_match); inm != headers.end()) {
        return none_match_hits(inm->value(), etag);
    }
    if (const auto ims = headers.find(http::field::if_modified_since); ims != headers.end()) {
        // A date later than our clock is no validator: it would keep a changed file "not modified".
        const auto since = parse_http_date(ims->value());
        return since && *since <= std::chrono::system_clock::now() && to_time_point(f.mtime) <= *since;
    }
    return false;
}

// If-Range names the representation a partial answer must come from; anything else gets it whole.
bool range_allowed(const http::fields& headers, const OpenedFile& f, std::string_view etag) {
    const auto it = headers.find(http::field::if_range);
    if (it == headers.end()) return true;
    const auto value = common::trim(it->value());
    // This comparison is strong, unlike the one for If-None-Match: our tag starts with a quote, so
    // a "W/" value never equals it and the whole file goes out.
    if (value.starts_with('"') || value.starts_with("W/")) return value == etag;
    const auto date = parse_http_date(value);
    // Needs the exact second, not merely a later date, since the parts a client joins must come
    // from the same content.
    return date && *date == to_time_point(f.mtime);
}

// `file` must be the name actually served, with index.html already appended for a folder, or the
// content type would be wrong.
void set_content_headers(StaticAnswer& a, const fs::path& file, const OpenedFile& f,
                         const std::string& etag) {
    a.headers.set(http::field::content_type, mime_type(file));
    a.headers.set(http::field::accept_ranges, "bytes");
    a.headers.set(http::field::etag, etag);
    a.headers.set(http::field::last_modified, http_date(to_time_point(f.mtime)));
    // Revalidate every time, so a replaced web bundle shows at once; a 304 is cheap.
    a.headers.set(http::field::cache_control, "no-cache");
}

// States a length of 0 so the client does not wait for a body. Callers may add headers but must
// leave `file` closed.
StaticAnswer empty_answer(http::status status) {
    StaticAnswer a;
    a.status = status;
    a.headers.set(http::field::content_length, "0");
    a.send_body = false;
    return a;
}

// Sends the whole file without validators or range support, as suits an error page. HEAD still
// gets the real length, only no body.
StaticAnswer file_answer(http::status status, const fs::path& name, OpenedFile f, bool head) {
    StaticAnswer a;
    a.status = status;
    a.headers.set(http::field::content_type, mime_type(name));
    a.headers.set(http::field::content_length, std::to_string(f.size));
    a.length = f.size;
    a.file = std::move(f.file);
    a.send_body = !head && a.length > 0;
    return a;
}

// A path that names no servable file: the single-page app's index.html, with 404.
StaticAnswer not_found(const OpenFolder& root, bool head) {
    auto opened = open_inside(root, "index.html");
    if (!opened || opened->directory) {
        return empty_answer(!opened && opened.error() == OpenFailure::read_error ? http::status::internal_server_error
                                                                                  : http::status::not_found);
    }
    return file_answer(http::status::not_found, "index.html", std::move(*opened), head);
}

StaticAnswer failure(OpenFailure f, const OpenFolder& root, bool head) {
    return f == OpenFailure::not_found ? not_found(root, head)
                                       : empty_answer(http::status::internal_server_error);
}

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};
// Extensions are lower case with their dot, as mime_type compares them after lowering the file's
// own.
constexpr MimeEntry kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".cjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".onnx", "application/octet-stream"},
};

// Indexed by tm_wday and tm_mon, which both count from 0, so the order matters. Fixed English
// names keep the dates independent of the locale.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Accepts digits only, up to the end: "12a", "-1", an empty text and a value above 64 bits all
// fail. On failure `out` must not be used.
bool parse_uint(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::shared_ptr<const OpenFolder> OpenFolder::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const OpenFolder>(new OpenFolder(path, fd, st.st_dev, st.st_ino));
}

OpenFolder::OpenFolder(fs::path path, int descriptor, std::uint64_t device, std::uint64_t inode)
    : path_(std::move(path)), descriptor_(descriptor), device_(device), inode_(inode) {}

OpenFolder::~OpenFolder() { ::close(descriptor_); }

std::optional<fs::path> safe_relative_path(std::string_view request_path) {
    if (!request_path.starts_with('/')) return std::nullopt;
    const auto decoded = common::percent_decode(request_path);
    if (!common::is_valid_utf8(decoded)) return std::nullopt;
    fs::path relative;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        // ".." climbs out; "\" and ":" are separators and drive letters on Windows; NUL ends
        // a name early in every C API.
        if (segment == ".." || segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
            return std::nullopt;
        }
        relative /= segment;
    }
    return relative;
}

std::string_view mime_type(const fs::path& file) {
    // The file name's extension as std::filesystem reads it (none for ".name"), without copies.
    const std::string_view text = file.native();
    const auto name = text.substr(text.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        const auto ext = name.substr(dot);
        for (const auto& m : kMimeTypes) {
            if (common::equals_ascii_ci(m.extension, ext)) return m.type;
        }
    }
    return "application/octet-stream";
}

std::string http_date(std::chrono::system_clock::time_point t) {
    // From the calendar, not gmtime_r, which takes the C library's time zone lock: every loop
    // writes a date with each static answer.
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day date(day);
    const hh_mm_ss time(secs - day);
    std::string text = "Sun, 00 Jan 0000 00:00:00 GMT";
    const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
        for (auto i = digits; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    text.replace(0, 3, kDays[weekday(day).c_encoding()]);
    put(5, static_cast<unsigned>(date.day()), 2);
    text.replace(8, 3, kMonths[static_cast<unsigned>(date.month()) - 1]);
    // The clock's range is about 1678 to 2262: always four digits.
    put(12, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put(17, static_cast<unsigned>(time.hours().count()), 2);
    put(20, static_cast<unsigned>(time.minutes().count()), 2);
    put(23, static_cast<unsigned>(time.seconds().count()), 2);
    return text;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    // IMF-fixdate, RFC 850 and asctime, in that order.
    static constexpr std::array<const char*, 3> kFormats = {
        "%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    // strptime needs a terminated string, which a view does not promise.
    const std::string copy(text);
    for (const char* format : kFormats) {
        // Fresh for each format, so fields set by a failed attempt do not leak into the next.
        std::tm tm{};
        const char* end = ::strptime(copy.c_str(), format, &tm);
        // The format must consume the entire text; trailing characters make this attempt fail and
        // the next format is tried.
        if (end != nullptr && *end == '\0') {
            // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a date beyond
            // that would overflow, so it does not parse.
            using Clock = std::chrono::system_clock;
            constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
            // timegm reads the fields as UTC, whereas mktime would apply the local time zone.
            const auto secs = ::timegm(&tm);
            if (secs >= kMaxSeconds || secs <= -kMaxSeconds) return std::nullopt;
            return Clock::from_time_t(secs);
        }
    }
    return std::nullopt;
}

// With a size of 1000, "bytes=0-99" gives first 0 and length 100, while "bytes=1000-" is
// unsatisfiable. Malformed input returns the empty result, which means the header is ignored. A
// returned range always has a length of at least 1.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (!common::starts_with_ascii_ci(header, kUnit)) return {};
    const auto spec = common::trim(header.substr(kUnit.size()));
    // Several ranges would need a multipart answer; the whole file serves them as well.
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const auto first_text = common::trim(spec.substr(0, dash));
    const auto last_text = common::trim(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    // Suffix form, counting from the end: with 1000 bytes, "-200" gives first 800 and length 200,
    // and "-5000" is cut to the whole file.
    if (first_text.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_uint(last_text, suffix)) return {};
        if (suffix == 0 || size == 0) return {.range = std::nullopt, .unsatisfiable = true};
        const auto length = std::min(suffix, size);
        return {.range = ByteRange{size - length, length}};
    }
    if (!parse_uint(first_text, first)) return {};
    if (last_text.empty()) {
        // An empty file must not compute size - 1, which would wrap around; the check of `first`
        // against the size then reports it as unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_uint(last_text, last) || last < first) {
        return {};
    }
    if (first >= size) return {.range = std::nullopt, .unsatisfiable = true};
    // An end beyond the file is clamped: "900-5000" of 1000 bytes gives first 900 and length 100.
    // The subtraction cannot wrap, since `first` is below `size` here.
    last = std::min(last, size - 1);
    return {.range = ByteRange{first, last - first + 1}};
}

StaticAnswer answer_static(const OpenFolder& root, const StaticRequest& request) {
    const bool head = request.method == http::verb::head;
    if (!head && request.method != http::verb::get) {
        auto a = empty_answer(http::status::method_not_allowed);
        a.headers.set(http::field::allow, "GET,HEAD");
        return a;
    }
    const auto target = request.target;
    const auto query_at = target.find('?');
    const auto path = target.substr(0, query_at);
    auto relative = safe_relative_path(path);
    if (!relative) return not_found(root, head);

    auto opened = open_inside(root, *relative);
    if (!opened) return failure(opened.error(), root, head);
    if (opened->directory) {
        if (!path.ends_with('/')) {
            auto a = empty_answer(http::status::temporary_redirect);
            // "//sub/" would name the host "sub" to a browser: leading slashes collapse to one.
            std::string location = "/" + std::string(path.substr(path.find_first_not_of('/')));
            location += '/';
            if (query_at != std::string_view::npos) location += target.substr(query_at);
            // A target the head could hold may still be too long for a Location field.
            if (!fits_in_field(location.size())) return empty_answer(http::status::uri_too_long);
            a.headers.set(http::field::location, location);
            return a;
        }
        *relative /= "index.html";
        opened = open_inside(root, *relative);
        if (!opened) return failure(opened.error(), root, head);
        if (opened->directory) return not_found(root, head);
    } else if (path.ends_with('/')) {
        return not_found(root, head);
    }

    const auto etag = entity_tag(*opened);

    StaticAnswer a;
    set_content_headers(a, *relative, *opened, etag);
    if (not_modified(request.headers, *opened, etag)) {
        a.status = http::status::not_modified;
        a.headers.erase(http::field::content_type);
        a.send_body = false;
        return a;
    }
    const auto size = opened->size;
    RangeRequest range;
    if (const auto it = request.headers.find(http::field::range);
        it != request.headers.end() && range_allowed(request.headers, *opened, etag)) {
        range = parse_range(it->value(), size);
    }
    if (range.unsatisfiable) {
        a.status = http::status::range_not_satisfiable;
        a.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
        a.headers.set(http::field::content_length, "0");
        a.send_body = false;
        return a;
    }
    a.offset = range.range ? range.range->first : 0;
    a.length = range.range ? range.range->length : size;
    if (range.range) {
        a.status = http::status::partial_content;
        a.headers.set(http::field::content_range,
                      "bytes " + std::to_string(a.offset) + "-" +
                          std::to_string(a.offset + a.length - 1) + "/" + std::to_string(size));
    }
    a.headers.set(http::field::content_length, std::to_string(a.length));
    a.file = std::move(opened->file);
    a.send_body = !head && a.length > 0;
    return a;
}

}  // namespace ternivaldo::gateway
