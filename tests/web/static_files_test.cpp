/*
 * Checks how a folder on disk becomes HTTP answers: which file a target reaches, which status and
 * headers go with it, and which bytes would be sent. Site builds a fresh tree, its get() opens the
 * folder and asks answer_static for one answer, and body_of reads the bytes that answer points at,
 * so no socket or running gateway takes part. Tests may change the tree between calls, because
 * get() opens the folder anew each time. The helpers for ranges, content types and dates are also
 * called directly with tables of cases, and the dates are compared with the C library's text.
 */
#include "core/gateway/static_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace ternivaldo::gateway {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using ternivaldo::testing::TempDir;

// Reads what an answer would send, so tests compare bodies rather than file handles.
std::string body_of(StaticAnswer& a) {
    // Redirects, HEAD answers and refusals send nothing; they compare equal to an empty body and
    // their file is left alone.
    if (!a.send_body) return {};
    boost::beast::error_code ec;
    // Offset and length select the slice of a range answer: "bytes=2-4" gives offset 2 and length
    // 3. For a whole file they cover all of it.
    a.file.seek(a.offset, ec);
    // Sized from the answer, not from the file: if the file held fewer bytes, NULs would remain at
    // the end and the comparison would fail.
    std::string out(a.length, '\0');
    a.file.read(out.data(), out.size(), ec);
    EXPECT_FALSE(ec);
    return out;
}

struct Site {
    TempDir dir;
    // Built from dir, so it must stay declared after it; members are initialised in the order of
    // their declaration.
    fs::path root = dir / "site";
    Site() {
        dir.write("site/index.html", "<p>index</p>");
        dir.write("site/app.js", "console.log(1)");
        dir.write("site/docs/index.html", "<p>docs</p>");
        // Gives a folder that exists but has no index.html.
        dir.write("site/empty/.keep", "");
        dir.write("site/digits.txt", "0123456789");
        // Lies beside the served folder, one level above its root, as the bait for the attempts to
        // get out.
        dir.write("secret.txt", "outside");
    }
    StaticAnswer get(std::string_view target, const http::fields& headers = {},
                     http::verb method = http::verb::get) const {
        // The OpenFolder is gone when get() returns, so an answer has to remain readable without
        // it.
        const auto folder = OpenFolder::open(root);
        // Ends the test with a clear failure instead of using an empty result.
        if (!folder) throw std::runtime_error("the site folder cannot be opened");
        return answer_static(*folder, {method, target, headers});
    }
};

TEST(StaticFiles, ServesFilesFoldersAndRedirects) {
    Site site;
    struct Case {
        std::string_view target;
        http::status status;
        std::string_view body, content_type, location;
    };
    // A folder named without its final slash is redirected to the form with one, and the query is
    // kept. A target that reaches no file gets the index page with status 404, as do a folder
    // without an index and a file name followed by a slash. "%61" is an encoded "a", so names are
    // decoded before the lookup.
    constexpr Case kCases[] = {
        {"/", http::status::ok, "<p>index</p>", "text/html; charset=utf-8", ""},
        {"/index.html", http::status::ok, "<p>index</p>", "text/html; charset=utf-8", ""},
        {"/app.js?v=3", http::status::ok, "console.log(1)", "text/javascript; charset=utf-8", ""},
        {"/docs/", http::status::ok, "<p>docs</p>", "text/html; charset=utf-8", ""},
        {"/docs", http::status::temporary_redirect, "", "", "/docs/"},
        {"/docs?tab=2", http::status::temporary_redirect, "", "", "/docs/?tab=2"},
        // A browser would take "//docs/" for the host "docs".
        {"//docs", http::status::temporary_redirect, "", "", "/docs/"},
        {"///docs?tab=2", http::status::temporary_redirect, "", "", "/docs/?tab=2"},
        {"/studio/board", http::status::not_found, "<p>index</p>", "text/html; charset=utf-8", ""},
        {"/empty/", http::status::not_found, "<p>index</p>", "text/html; charset=utf-8", ""},
        {"/app.js/", http::status::not_found, "<p>index</p>", "text/html; charset=utf-8", ""},
        {"/%61pp.js", http::status::ok, "console.log(1)", "text/javascript; charset=utf-8", ""},
    };
    for (const auto& c : kCases) {
        auto a = site.get(c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(body_of(a), c.body) << c.target;
        EXPECT_EQ(a.headers[http::field::content_type], c.content_type) << c.target;
        // Reading a field that is not set gives an empty string, so "" in the table means that no
        // such header was sent.
        EXPECT_EQ(a.headers[http::field::location], c.location) << c.target;
        EXPECT_EQ(a.headers[http::field::content_length], std::to_string(c.body.size())) << c.target;
    }
}

TEST(StaticFiles, NothingOutsideTheFolderIsServed) {
    Site site;
    // Four of these links differ in where they lead: to a file outside by absolute path, to the
    // parent folder, to a file inside by absolute path, and to a file outside by relative path.
    fs::create_symlink(site.dir / "secret.txt", site.root / "link.txt");
    fs::create_symlink(site.dir.path(), site.root / "up");
    fs::create_symlink(site.root / "app.js", site.root / "inside.js");
    fs::create_symlink("../secret.txt", site.root / "rel-up.txt");
    // Contains ".." but resolves to site/app.js, still inside the root, so it must be served: what
    // counts is where a link ends, not how it is written.
    fs::create_symlink("../app.js", site.root / "docs" / "back.js");
    ASSERT_EQ(::mkfifo((site.root / "pipe.txt").c_str(), 0600), 0);  // opening it must not wait for a writer
    // The attempts climb with "..", plain or encoded ("%2e" is a dot, "%2f" a slash, "%5c" a
    // backslash), name absolute paths and drives, and go through the links above. The last ones
    // are a pipe, a name with an encoded NUL that C functions would cut to "/app.js", a byte that
    // is not valid UTF-8, and a target without its leading slash.
    constexpr std::string_view kAttempts[] = {
        "/../secret.txt",
        "/docs/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2fsecret.txt",
        "/..%2fsecret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/%2e%2e%5csecret.txt",
        "/C:/Windows/win.ini",
        "/c%3a%5cWindows%5cwin.ini",
        "//etc/passwd",
        "/%2fetc%2fpasswd",
        "/link.txt",
        "/up/secret.txt",
        "/rel-up.txt",
        "/pipe.txt",
        "/app.js%00.html",
        "/%ff.txt",
        "relative/app.js",
    };
    for (auto target : kAttempts) {
        auto a = site.get(target);
        // Refusals look exactly like an unknown page, so the answer does not reveal whether the
        // file outside exists.
        EXPECT_EQ(a.status, http::status::not_found) << target;
        EXPECT_EQ(body_of(a), "<p>index</p>") << target;
    }
    // A symlink that stays inside the folder is an ordinary file.
    for (auto target : {"/inside.js", "/docs/back.js"}) {
        auto inside = site.get(target);
        EXPECT_EQ(inside.status, http::status::ok) << target;
        EXPECT_EQ(body_of(inside), "console.log(1)") << target;
    }
}

TEST(StaticFiles, MethodsHeadAndMissingIndex) {
    Site site;
    // No file has this name, yet the answer is 405 and not 404: the method decides before the
    // lookup's result does.
    auto post = site.get("/studio/board", {}, http::verb::post);
    EXPECT_EQ(post.status, http::status::method_not_allowed);
    EXPECT_EQ(post.headers[http::field::allow], "GET,HEAD");
    EXPECT_FALSE(post.send_body);

    auto head = site.get("/app.js", {}, http::verb::head);
    EXPECT_EQ(head.status, http::status::ok);
    // "console.log(1)" is 14 bytes; HEAD announces the length that GET would send, but sends no
    // body.
    EXPECT_EQ(head.headers[http::field::content_length], "14");
    EXPECT_FALSE(head.send_body);

    // Takes away the page that is shown for unknown targets, which leaves a 404 with nothing to
    // send.
    fs::remove(site.root / "index.html");
    for (auto target : {"/", "/studio/board"}) {
        auto a = site.get(target);
        EXPECT_EQ(a.status, http::status::not_found) << target;
        EXPECT_EQ(a.headers[http::field::content_length], "0") << target;
        EXPECT_FALSE(a.send_body) << target;
    }
}

TEST(StaticFiles, UnreadableFileIsAServerError) {
    // Permission bits do not stop root from reading, so the failure below could not be brought
    // about.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Site site;
    fs::permissions(site.root / "app.js", fs::perms::none);
    // The file exists but cannot be opened; that must not be passed off as a missing page.
    EXPECT_EQ(site.get("/app.js").status, http::status::internal_server_error);
}

TEST(StaticFiles, ValidatorsGiveNotModified) {
    Site site;
    auto first = site.get("/app.js");
    const std::string etag(first.headers[http::field::etag]);
    const std::string modified(first.headers[http::field::last_modified]);
    ASSERT_FALSE(etag.empty());
    // The cases below send this text back as If-Modified-Since. If it did not parse, the header
    // would be ignored and the 304 could not come.
    ASSERT_TRUE(parse_http_date(modified));

    struct Case {
        http::field field;
        std::string value;
        http::status status;
    };
    // If-None-Match accepts a list, ignores the weak mark "W/", and "*" matches any existing file.
    // If-Modified-Since gives 304 for the file's own time, but an earlier date, text that is no
    // date, and a time 24 hours in the future all lead to the whole file.
    const Case kCases[] = {
        {http::field::if_none_match, etag, http::status::not_modified},
        {http::field::if_none_match, "\"other\", W/" + etag, http::status::not_modified},
        {http::field::if_none_match, "*", http::status::not_modified},
        {http::field::if_none_match, "\"other\"", http::status::ok},
        {http::field::if_modified_since, modified, http::status::not_modified},
        {http::field::if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT", http::status::ok},
        {http::field::if_modified_since, "yesterday", http::status::ok},
        {http::field::if_modified_since, http_date(std::chrono::system_clock::now() + std::chrono::hours(24)),
         http::status::ok},
    };
    for (const auto& c : kCases) {
        http::fields h;
        h.set(c.field, c.value);
        auto a = site.get("/app.js", h);
        EXPECT_EQ(a.status, c.status) << c.value;
        EXPECT_EQ(a.send_body, c.status == http::status::ok) << c.value;
        // The tag is sent with the 304 as well as with the 200.
        EXPECT_EQ(a.headers[http::field::etag], etag) << c.value;
    }
}

// The entity tag is the modification time in nanoseconds and the size, in hex.
TEST(StaticFiles, ValidatorsNameTheFilesTimeAndSize) {
    Site site;
    // The first entry sets the access time and the second the modification time; only the latter
    // matters here.
    const timespec times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (site.root / "digits.txt").c_str(), times, 0), 0);
    auto a = site.get("/digits.txt");
    // 1,000,000,000 s and 5 ns make 10^18 + 5 nanoseconds, which is de0b6b3a7640005 in hex; the
    // size of 10 bytes is "a".
    EXPECT_EQ(a.headers[http::field::etag], "\"de0b6b3a7640005-a\"");
    // HTTP dates hold whole seconds, so the 5 ns appear in the tag only.
    EXPECT_EQ(a.headers[http::field::last_modified], "Sun, 09 Sep 2001 01:46:40 GMT");
}

TEST(StaticFiles, SingleRanges) {
    struct Case {
        std::string_view header;
        // Three outcomes are possible: a range to send, an unsatisfiable one (416), or neither,
        // which means that the header is ignored and the whole file goes out.
        std::optional<ByteRange> range;
        bool unsatisfiable;
    };
    // All cases assume 10 bytes, and a ByteRange is a first byte and a length. "bytes=7-" leaves
    // bytes 7 to 9, so {7, 3}; "bytes=-4" is the last four, {6, 4}; "bytes=-40" and "bytes=5-500"
    // are trimmed to the file. A start at 10 or a suffix of 0 covers no byte and is unsatisfiable,
    // while a reversed range, several ranges or another unit are ignored.
    constexpr Case kCases[] = {
        {"bytes=0-3", ByteRange{0, 4}, false},
        {"bytes=7-", ByteRange{7, 3}, false},
        {"bytes=-4", ByteRange{6, 4}, false},
        {"bytes=-40", ByteRange{0, 10}, false},
        {"bytes=5-500", ByteRange{5, 5}, false},
        {"Bytes=1-1", ByteRange{1, 1}, false},
        {"bytes=10-", std::nullopt, true},
        {"bytes=-0", std::nullopt, true},
        {"bytes=4-2", std::nullopt, false},
        {"bytes=0-1,4-5", std::nullopt, false},
        {"bytes=x-1", std::nullopt, false},
        {"items=0-1", std::nullopt, false},
    };
    for (const auto& c : kCases) {
        const auto r = parse_range(c.header, 10);
        EXPECT_EQ(r.unsatisfiable, c.unsatisfiable) << c.header;
        // Must stop the test on a difference, because the checks below read c.range whenever
        // r.range is set.
        ASSERT_EQ(r.range.has_value(), c.range.has_value()) << c.header;
        if (r.range) {
            EXPECT_EQ(r.range->first, c.range->first) << c.header;
            EXPECT_EQ(r.range->length, c.range->length) << c.header;
        }
    }

    Site site;
    http::fields h;
    h.set(http::field::range, "bytes=2-4");
    auto partial = site.get("/digits.txt", h);
    EXPECT_EQ(partial.status, http::status::partial_content);
    // The last position is inclusive: 2-4 is three bytes, followed by the file's full size.
    EXPECT_EQ(partial.headers[http::field::content_range], "bytes 2-4/10");
    EXPECT_EQ(body_of(partial), "234");

    // A tag that does not match means that the client's part is of another version, so the Range
    // still in h is ignored and the whole file is sent.
    h.set(http::field::if_range, "\"stale\"");
    auto whole = site.get("/digits.txt", h);
    EXPECT_EQ(whole.status, http::status::ok);
    EXPECT_EQ(body_of(whole), "0123456789");

    // The stale tag has to go first, or the next Range would be ignored as well and never be
    // refused.
    h.erase(http::field::if_range);
    h.set(http::field::range, "bytes=20-");
    auto refused = site.get("/digits.txt", h);
    EXPECT_EQ(refused.status, http::status::range_not_satisfiable);
    EXPECT_EQ(refused.headers[http::field::content_range], "bytes */10");
}

TEST(StaticFiles, ContentTypes) {
    struct Case {
        std::string_view file, type;
    };
    // The last suffix decides, in any letter case: "archive.tar.gz" is gzip. A name that only
    // starts with a dot, a dot in a folder's name and a dot with nothing after it give no type, so
    // the general binary type is used.
    constexpr Case kCases[] = {
        {"a.mjs", "text/javascript; charset=utf-8"}, {"a.wasm", "application/wasm"},
        {"a.svg", "image/svg+xml"},                  {"a.webp", "image/webp"},
        {"a.woff2", "font/woff2"},                   {"A.CSS", "text/css; charset=utf-8"},
        {"a.json", "application/json"},              {"noext", "application/octet-stream"},
        {"docs/archive.tar.gz", "application/gzip"}, {".css", "application/octet-stream"},
        {"a.v2/readme", "application/octet-stream"}, {"a.", "application/octet-stream"},
    };
    for (const auto& c : kCases) EXPECT_EQ(mime_type(c.file), c.type) << c.file;
}

// Written from the calendar: the same text as the C library's for instants across the clock's
// range, before 1970, leap days and the ends of years among them.
TEST(StaticFiles, HttpDatesAreTheCLibrarysText) {
    using namespace std::chrono;
    const auto libc = [](system_clock::time_point t) {
        const std::time_t secs = system_clock::to_time_t(t);
        std::tm tm{};
        ::gmtime_r(&secs, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    // Whole years inside the clock's range. The loop's last step may pass the end by up to about
    // 17 days and still has to fit; a clock counting 64-bit nanoseconds ends in April 2262.
    const auto first = sys_days(year(1679) / January / 1), last = sys_days(year(2261) / December / 31);
    // The step is 1,472,384 s, 17 days and almost an hour, so both date and time of day move on at
    // each of about 12,500 instants.
    for (auto t = system_clock::time_point(first); t < last; t += seconds(86'399 * 17 + 3'601)) {
        // Stops at the first difference instead of reporting thousands.
        ASSERT_EQ(http_date(t), libc(t)) << t.time_since_epoch().count();
    }
    for (const auto day : {sys_days(year(2000) / February / 29), sys_days(year(1969) / December / 31),
                           sys_days(year(1970) / January / 1), sys_days(year(2024) / December / 31)}) {
        // 86,399 is 23:59:59, so both edges of each day are tried, where a wrong rounding would
        // name the neighbouring day, above all before 1970.
        for (const auto second : {seconds(0), seconds(86'399)}) EXPECT_EQ(http_date(day + second), libc(day + second));
    }
}

TEST(StaticFiles, HttpDatesRoundTrip) {
    // The same instant is read in the three forms that HTTP allows. The second has a two-digit
    // year, 94 for 1994, and the third pads the day with a space. Text after a complete date makes
    // it invalid.
    const auto t = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(t);
    EXPECT_EQ(http_date(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT junk"), std::nullopt);
}

// The clock holds about 1678 to 2262; a date outside it is no date, not an overflowed one.
TEST(StaticFiles, DatesOutsideTheClocksRangeDoNotParse) {
    struct Case {
        std::string_view text;
        bool parses;
    };
    // The years 1677 and 2263 lie just outside the range, and 1680 and the first day of 2262 just
    // inside. The year 1000 is tried in two forms, so the limit does not depend on how the date is
    // written.
    constexpr Case kCases[] = {
        {"Sun, 06 Nov 1000 08:49:37 GMT", false},  {"Fri, 01 Jan 1677 00:00:00 GMT", false},
        {"Fri, 31 Dec 9999 23:59:59 GMT", false},  {"Sat, 01 Jan 2263 00:00:00 GMT", false},
        {"Sun Nov  6 08:49:37 1000", false},       {"Sat, 01 Jan 1680 00:00:00 GMT", true},
        {"Fri, 01 Jan 2262 00:00:00 GMT", true},   {"Thu, 01 Jan 1970 00:00:00 GMT", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(parse_http_date(c.text).has_value(), c.parses) << c.text;
    // The epoch is a count of zero, which must come back as a value and not be mistaken for a
    // failed parse.
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), std::chrono::system_clock::time_point{});

    // An old date is no validator: the file changed since, so it is sent.
    Site site;
    http::fields since;
    since.set(http::field::if_modified_since, "Sun, 06 Nov 1000 08:49:37 GMT");
    EXPECT_EQ(site.get("/digits.txt", since).status, http::status::ok);
}

}  // namespace
}  // namespace ternivaldo::gateway
