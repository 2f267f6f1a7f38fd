// The fallback's order of decisions, through the real gateway against real nginx upstreams.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/eventually.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/web/nginx_upstream.hpp"

namespace ternivaldo::testing {
namespace {

namespace fs = std::filesystem;

// A site whose every page says which upstream answered and for which path.
fs::path write_site(const TempDir& dir, std::string_view name) {
    // The same page list goes into both sites, so the site name in the body is what tells the
    // upstreams apart. The api site also holds paths the gateway must not send to it, such as
    // _core/unknown and api/copilotkit/x, so a wrong route shows as a body starting with "api"
    // instead of passing as a plain 404.
    for (auto page : {"index.html", "api/x", "v1/projects", "studio/board", "_core/unknown",
                      "api/copilotkit/x", "socket.io/index.html", "healthz"}) {
        dir.write(std::string(name) + "/" + page, std::string(name) + " " + page);
    }
    // The site's root, for an nginx to serve: with name "web" the request /api/x finds the file
    // web/api/x, whose body is "web api/x".
    return dir / name;
}

// Two nginx upstreams and a static folder of our own.
struct Upstreams {
    // Must stay the first member: the initialisers below write their sites into it, and members
    // are destroyed in reverse order, so the folder outlives both nginx upstreams.
    TempDir dir;
    NginxUpstream api{write_site(dir, "api")};
    NginxUpstream web{write_site(dir, "web")};
    // Only the path is formed here; the constructor body creates the folder by writing its files.
    fs::path static_dir = dir / "static";

    Upstreams() {
        dir.write("static/index.html", "static index");
        dir.write("static/app.js", "static js");
    }
};

TEST(Fallback, ChoosesApiStaticWebOrNothingInOrder) {
    Upstreams up;
    struct Setting {
        std::string name;
        EnvMap env;
    };
    const std::string missing = (up.dir / "missing").string();
    // Each setting takes away what the one before it relied on: an existing static folder wins
    // over the web upstream, a missing one gives way to it, and a blank web upstream counts as
    // none. The slash added to the API upstream in "web" must not double up in the path, so
    // /api/x?y=1 still finds api/x.
    const Setting kSettings[] = {
        {"static", {{"TERNIVALDO_API_UPSTREAM", up.api.base_url()},
                    {"TERNIVALDO_WEB_UPSTREAM", up.web.base_url()},
                    {"TERNIVALDO_STATIC_WEB_DIR", up.static_dir.string()}}},
        {"web", {{"TERNIVALDO_API_UPSTREAM", up.api.base_url() + "/"},
                 {"TERNIVALDO_WEB_UPSTREAM", up.web.base_url()},
                 {"TERNIVALDO_STATIC_WEB_DIR", missing}}},
        {"none", {{"TERNIVALDO_API_UPSTREAM", up.api.base_url()}, {"TERNIVALDO_WEB_UPSTREAM", " "}}},
    };
    struct Case {
        std::string_view setting, method, target;
        unsigned status;
        std::string_view body;
    };
    // Declared ahead of the table because the cases hold string views into it.
    const std::string not_configured =
        R"({"error":"WEB_UPSTREAM_NOT_CONFIGURED","hint":"Configure TERNIVALDO_STATIC_WEB_DIR or TERNIVALDO_WEB_UPSTREAM"})";
    // Under "static" an unknown path gets the index page but with status 404, and a POST gets 405
    // with no body. /api/copilotkit/x is an exception to the /api/ prefix and goes where pages go,
    // as does /_core/unknown. With nothing configured for pages, the 503 covers POST as well as
    // GET, while API paths still work.
    const Case kCases[] = {
        {"static", "GET", "/", 200, "static index"},
        {"static", "GET", "/app.js", 200, "static js"},
        {"static", "GET", "/studio/board", 404, "static index"},
        {"static", "POST", "/studio/board", 405, ""},
        {"static", "GET", "/api/x", 200, "api api/x"},
        {"static", "GET", "/v1/projects", 200, "api v1/projects"},
        {"static", "GET", "/healthz", 200, "api healthz"},
        {"static", "GET", "/_core/unknown", 404, "static index"},
        {"static", "GET", "/api/copilotkit/x", 404, "static index"},
        {"web", "GET", "/", 200, "web index.html"},
        {"web", "GET", "/studio/board", 200, "web studio/board"},
        {"web", "GET", "/_core/unknown", 200, "web _core/unknown"},
        {"web", "GET", "/api/copilotkit/x", 200, "web api/copilotkit/x"},
        {"web", "GET", "/api/x?y=1", 200, "api api/x"},
        {"web", "GET", "/socket.io/?EIO=4", 200, "api socket.io/index.html"},
        {"none", "GET", "/", 503, not_configured},
        {"none", "POST", "/studio/board", 503, not_configured},
        {"none", "GET", "/api/x", 200, "api api/x"},
    };
    // One gateway per setting, all against the same two upstreams; the inner loop skips the cases
    // of other settings.
    for (const auto& s : kSettings) {
        TestGateway gw(s.env);
        for (const auto& c : kCases) {
            if (c.setting != s.name) continue;
            const auto res = gw.request(c.method, c.target);
            EXPECT_EQ(res.status, c.status) << s.name << " " << c.method << " " << c.target;
            EXPECT_EQ(res.body, c.body) << s.name << " " << c.method << " " << c.target;
        }
    }
}

// Checked again while running (off the loops, so within the recheck's time): a folder made
// or removed then counts, for the fallback and the status alike.
TEST(Fallback, StaticFolderIsCheckedAgainWhileRunning) {
    Upstreams up;
    // Not created yet, so the gateway starts with a static path that leads nowhere and the first
    // page comes from the web upstream.
    const auto later = up.dir / "later";
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", up.api.base_url()},
                    {"TERNIVALDO_WEB_UPSTREAM", up.web.base_url()},
                    {"TERNIVALDO_STATIC_WEB_DIR", later.string()}});
    EXPECT_EQ(gw.get("/").body, "web index.html");
    // Polls, since a change to the folder shows only after the next recheck.
    const auto answers = [&](std::string_view body) {
        return eventually([&] { return gw.get("/").body == body; }, std::chrono::seconds(10));
    };
    // Asked once, without polling, right after the page answer has changed: the status must
    // already agree with what the fallback serves.
    const auto web_mode = [&] { return gw.get("/_core/status").json()["web_mode"]; };
    EXPECT_EQ(web_mode(), "upstream-proxy");
    up.dir.write("later/index.html", "made while running");
    EXPECT_TRUE(answers("made while running"));
    EXPECT_EQ(web_mode(), "static-spa");
    fs::remove_all(later);
    EXPECT_TRUE(answers("web index.html"));
    EXPECT_EQ(web_mode(), "upstream-proxy");

    // A folder without index.html: unknown paths get an empty 404.
    fs::create_directories(later);
    // The empty body shows that the folder has taken over from the web upstream even without an
    // index to serve.
    EXPECT_TRUE(answers(""));
    const auto res = gw.get("/studio/board");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, "");
}

// The folder is kept open between rechecks: one put in its place, as the web hot-fix swaps
// bundles, is served within the recheck's time, and the old one's removal changes nothing.
TEST(Fallback, AStaticFolderPutInPlaceOfTheServedOneIsServedWithinTheRecheck) {
    TempDir dir;
    dir.write("static/index.html", "first");
    dir.write("static/app.js", "first js");
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", (dir / "static").string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
    EXPECT_EQ(gw.get("/app.js").body, "first js");

    // The old folder lives on under its new name with app.js still in it, so a gateway that held
    // on to it would keep answering "first js".
    fs::rename(dir / "static", dir / "static-old");
    dir.write("static/index.html", "second");
    EXPECT_TRUE(eventually([&] { return gw.get("/").body == "second"; }, std::chrono::seconds(10)));
    // The new folder has no app.js, so the answer is its index with status 404.
    const auto gone = gw.get("/app.js");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, "second");
    fs::remove_all(dir / "static-old");
    EXPECT_EQ(gw.get("/").body, "second");
}

TEST(Fallback, StaticAnswersCarryValidatorsAndRanges) {
    Upstreams up;
    // 196,625 bytes: three blocks of 65,536 and a tail of 17.
    std::string big(3 * 65536 + 17, '\0');
    // 251 does not divide 65,536, so the pattern is out of step from block to block (byte 65,536
    // is 25, not 0) and a block sent twice or out of place would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    up.dir.write("static/big.bin", big);
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", up.static_dir.string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});

    const auto whole = gw.get("/big.bin");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, big);
    const auto etag = whole.header("etag").value_or("");
    EXPECT_EQ(gw.get("/big.bin", {{"If-None-Match", etag}}).status, 304u);

    // Both ends are included, so this is 16 bytes: six before offset 65,536 and ten from it on.
    const auto part = gw.get("/big.bin", {{"Range", "bytes=65530-65545"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, big.substr(65530, 16));

    const auto head = gw.request("HEAD", "/big.bin");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(head.body, "");

    const auto redirect = gw.get("/sub?x=1");
    EXPECT_EQ(redirect.status, 404u);  // no such folder: the index answer
    // No polling here: a folder made inside the served one counts at the next request.
    up.dir.write("static/sub/index.html", "sub");
    const auto moved = gw.get("/sub?x=1");
    // The slash goes in before the query, which is kept.
    EXPECT_EQ(moved.status, 307u);
    EXPECT_EQ(moved.header("location"), "/sub/?x=1");
}

// Static targets count by their path: slashes that would make a host and an absolute form.
TEST(Fallback, StaticTargetsAreTakenByTheirPath) {
    TempDir dir;
    dir.write("static/index.html", "index");
    dir.write("static/sub/index.html", "sub");
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", (dir / "static").string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
    auto conn = gw.connect();
    // Repeated as it came, the target would give the Location //sub/, which a browser reads as a
    // host named sub.
    conn.send("GET //sub HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto moved = conn.read_response();
    EXPECT_EQ(moved.status, 307u);
    EXPECT_EQ(moved.header("location"), "/sub/");
    conn.send("GET http://127.0.0.1/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto absolute = conn.read_response();
    EXPECT_EQ(absolute.status, 200u);
    EXPECT_EQ(absolute.body, "index");
    // The redirect names only the path and query, leaving out the scheme and host of the request.
    conn.send("GET http://127.0.0.1/sub?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(conn.read_response().header("location"), "/sub/?x=1");
}

// A folder's redirect repeats the target, which the head may hold but a Location field cannot.
TEST(Fallback, AFolderRedirectTooLongForItsLocationIs414) {
    TempDir dir;
    dir.write("static/sub/index.html", "sub");
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", (dir / "static").string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
    auto conn = gw.connect();
    // The target is 70,007 bytes, and the redirect would add one more for the slash.
    conn.send("GET /sub?q=" + std::string(70'000, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 414u);
    conn.send("GET /sub?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 307u) << "the same connection serves on";
}

TEST(Fallback, LargeDownloadThroughTheProxyIsByteIdentical) {
    TempDir dir;
    const auto big = pseudo_random_bytes(10 << 20, 12345);
    dir.write("site/big.bin", big);
    NginxUpstream web(dir / "site");
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.base_url()}});
    gw.bound = std::chrono::seconds(60);
    const auto res = gw.get("/big.bin");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-length"), std::to_string(big.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two bodies of 10 MiB.
    EXPECT_TRUE(res.body == big) << "body differs, size " << res.body.size();

    // nginx's own validators and ranges pass through untouched.
    const auto etag = res.header("etag").value_or("");
    EXPECT_EQ(gw.get("/big.bin", {{"If-None-Match", etag}}).status, 304u);
    const auto part = gw.get("/big.bin", {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, big.substr(100, 100));
    const auto head = gw.request("HEAD", "/big.bin");
    EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(gw.get("/nothing-here").status, 404u);
}

}  // namespace
}  // namespace ternivaldo::testing
