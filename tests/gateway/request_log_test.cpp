// The optional request log: one line per answered request, whichever road answered it, with
// nothing from the query or the other headers; a log that cannot be written (a FIFO nobody
// reads, a reader that stops or leaves, a full disk) never holds the gateway, and what it loses
// is counted.
#include "core/gateway/request_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/own_output.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ternivaldo::gateway {
namespace {

using testing::FakePeer;
using testing::Reply;
using testing::TempDir;
using testing::TestGateway;
using namespace std::chrono_literals;

// A last line without its newline counts as a line too, so a count alone does not prove that the
// last write was complete.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RequestLog, LineEscapesWhatWouldBreakIt) {
    EXPECT_EQ(request_log_line("GET", "/_core/status?key=abc", 200, "ternivaldo://localhost"),
              "GET /_core/status 200 ternivaldo://localhost\n");
    // The percent sign is itself escaped, so %20 in a target becomes %2520 and cannot be mistaken
    // for a space that the log escaped.
    EXPECT_EQ(request_log_line("GET", "/a%20b", 404, std::nullopt), "GET /a%2520b 404 -\n");
    // A raw space or tab would add a field to the line. Bytes outside ASCII are escaped one at a
    // time, so the two bytes of é give %C3%A9.
    EXPECT_EQ(request_log_line("POST", "/x", 403, "evil one\tx\xC3\xA9"), "POST /x 403 evil%20one%09x%C3%A9\n");
    // This target has no path, so a dash stands in for it. An empty origin is written the same way
    // as an absent one.
    EXPECT_EQ(request_log_line("CONNECT", "host:443", 503, ""), "CONNECT - 503 -\n");
}

TEST(RequestLog, RecordsEveryRoadWithoutQueriesOrOtherHeaders) {
    TempDir dir;
    const auto log = dir / "requests.log";
    // The 404 is the upstream's own, so its line shows that a relayed answer is logged with the
    // status the client got.
    FakePeer web(Reply::text(404, "no such page"));
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", log.string()}, {"TERNIVALDO_WEB_UPSTREAM", web.url()}});

    const testing::HeaderList secret = {{"Authorization", "Bearer sk-very-secret"}, {"Cookie", "session=hush"}};
    // The list is taken by value, so adding the secrets changes a copy and each request carries
    // both of them.
    auto with = [&](testing::HeaderList extra) {
        extra.insert(extra.end(), secret.begin(), secret.end());
        return extra;
    };
    EXPECT_EQ(gw.get("/_core/health?token=querysecret", with({{"Origin", "ternivaldo://localhost"}})).status, 200u);
    EXPECT_EQ(gw.post("/_core/mode", "{}", "application/json", with({{"Origin", "https://evil.example"}})).status, 403u);
    EXPECT_EQ(gw.request("OPTIONS", "/anything", {}, secret).status, 200u);
    EXPECT_EQ(gw.get("/studio/board?key=querysecret", secret).status, 404u);
    // The refused Host value is not an origin, so the expected line ends in a dash and the name
    // does not appear.
    EXPECT_EQ(gw.get("/_core/health", with({{"Host", "evil.example"}})).status, 403u);
    EXPECT_EQ(gw.request("HEAD", "/_core/health").status, 200u);

    std::vector<std::string> expected = {
        "GET /_core/health 200 ternivaldo://localhost",
        "POST /_core/mode 403 https://evil.example",
        "OPTIONS /anything 200 -",
        "GET /studio/board 404 -",
        "GET /_core/health 403 -",
        "HEAD /_core/health 200 -",
    };
    // The fallback's line is written when its answer is complete, which the client may see first.
    ASSERT_TRUE(testing::eventually([&] { return lines_of(log).size() >= expected.size(); }, 10s))
        << testing::read_file(log);
    // Sorting removes the dependence on write order, as a late fallback line may follow those of
    // later requests. The full comparison also catches a line written twice, which the wait above
    // would let through.
    auto lines = lines_of(log);
    std::ranges::sort(lines);
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected);
    const auto text = testing::read_file(log);
    // The bare evil.example is rightly in the log as an origin, so the last entry has a slash to
    // look for something longer.
    for (const char* leak : {"querysecret", "sk-very-secret", "hush", "evil.example/"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;
}

TEST(RequestLog, AnUnopenableFileLeavesTheGatewayServing) {
    TempDir dir;
    // The parent folder does not exist, so the open fails; the last check shows that the gateway
    // does not create it either.
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", (dir / "missing-folder" / "requests.log").string()}});
    EXPECT_EQ(gw.get("/_core/health").status, 200u);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST(RequestLog, LinesFromManyThreadsAreAllWrittenInTheirOrderByTheEnd) {
    TempDir dir;
    const auto path = dir / "requests.log";
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    {
        auto log = RequestLog::open(path).value();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) log->record("GET", "/t" + std::to_string(t) + "/" + std::to_string(i), 200, std::nullopt);
            });
        }
        for (auto& thread : threads) thread.join();
        // Dropped at once after the last record: the destructor writes what is still queued.
    }
    std::vector<int> next(kThreads, 0);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "GET /t%d/%d 200 -", &t, &i), 2) << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "out of order: " << line;
    }
}

TEST(RequestLog, TheGatewaysShutdownLeavesEveryAnsweredLineWritten) {
    TempDir dir;
    const auto log = dir / "requests.log";
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", log.string()}});
    for (int i = 0; i < 50; ++i) ASSERT_EQ(gw.get("/_core/health").status, 200u);
    ASSERT_TRUE(gw.shutdown(5s));
    EXPECT_EQ(lines_of(log).size(), 50u);
}

// A FIFO in a folder of its own. open_reader() opens its read end without waiting; with a
// small buffer it holds about a hundred lines.
struct Fifo {
    TempDir dir;
    std::filesystem::path path = dir / "requests.fifo";
    int reader = -1;

    Fifo() {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~Fifo() { close_reader(); }
    void open_reader(bool small_buffer = false) {
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0 || (small_buffer && ::fcntl(reader, F_SETPIPE_SZ, 4096) <= 0))
            throw std::runtime_error("cannot open the FIFO's read end");
    }
    void close_reader() {
        if (reader >= 0) ::close(reader);
        reader = -1;
    }
};

// Every byte waiting in a FIFO's read end now.
std::string drain(int reader) {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

TEST(RequestLog, AFifoThatNoOneReadsIsRefusedInOneLineAndTheGatewayServes) {
    Fifo fifo;
    std::optional<TestGateway> gw;
    const auto said = testing::own_output_of([&] {
        auto started = std::async(std::launch::async, [&] { gw.emplace(testing::EnvMap{{"TERNIVALDO_REQUEST_LOG", fifo.path.string()}}); });
        if (started.wait_for(10s) == std::future_status::ready) return;
        ADD_FAILURE() << "the start waits for a reader of the FIFO";
        fifo.open_reader();  // which lets it go
        started.wait();
    });
    EXPECT_EQ(said.err, "ternivaldo gateway: no request log, cannot open " + fifo.path.string() + ": no process reads that FIFO\n");
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->get("/_core/health").status, 200u);
}

// The reader holds the FIFO open and reads nothing: the stop waits for it only within its
// bound, and says how many lines it had to drop.
TEST(RequestLog, AReaderThatStopsCostsItsLinesNotTheStop) {
    Fifo fifo;
    fifo.open_reader(true);
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", fifo.path.string()}});
    for (int i = 0; i < 400; ++i) ASSERT_EQ(gw.get("/_core/health").status, 200u);

    std::future<bool> stopped;
    const auto said = testing::own_output_of([&] {
        stopped = std::async(std::launch::async, [&] { return gw.shutdown(500ms); });
        // Bounded either way: a stop stuck in a write is let go by reading what it waits to write.
        if (stopped.wait_for(10s) == std::future_status::ready) return;
        ADD_FAILURE() << "the stop waits for the reader";
        while (stopped.wait_for(10ms) != std::future_status::ready) drain(fifo.reader);
    });
    EXPECT_TRUE(stopped.get()) << "the stop ended within its bound";
    EXPECT_NE(said.err.find(" lines of the request log were dropped\n"), std::string::npos) << said.err;
    const auto taken = drain(fifo.reader);
    EXPECT_TRUE(taken.starts_with("GET /_core/health 200 -\n")) << taken.substr(0, 100);
}

// A reader that leaves (EPIPE, and SIGPIPE for the writer) and a full disk (/dev/full): the
// lines are lost, counted, and the gateway serves on.
TEST(RequestLog, AFailedWriteCountsItsLinesAsDropped) {
    Fifo fifo;
    fifo.open_reader();
    auto left = RequestLog::open(fifo.path).value();
    left->record("GET", "/before", 200, std::nullopt);
    ASSERT_TRUE(left->flush(10s));
    fifo.close_reader();
    for (int i = 0; i < 3; ++i) left->record("GET", "/after", 200, std::nullopt);
    ASSERT_TRUE(left->flush(10s));
    EXPECT_EQ(left->dropped(), 3u);

    auto full = RequestLog::open("/dev/full").value();
    for (int i = 0; i < 5; ++i) full->record("GET", "/x", 200, std::nullopt);
    ASSERT_TRUE(full->flush(10s));
    EXPECT_EQ(full->dropped(), 5u);
    const auto said = testing::own_output_of([&] { EXPECT_FALSE(full->close(1s)); });
    EXPECT_EQ(said.err, "ternivaldo gateway: 5 lines of the request log were dropped\n");

    // Through the gateway: every answered line lost to the full disk is counted at its stop.
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", "/dev/full"}});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(gw.get("/_core/health").status, 200u);
    const auto at_stop = testing::own_output_of([&] { EXPECT_TRUE(gw.shutdown(5s)); });
    EXPECT_EQ(at_stop.err, "ternivaldo gateway: 4 lines of the request log were dropped\n");
}

// Lines the log dropped are said in it once it can be written again.
TEST(RequestLog, DroppedLinesAreSaidOnceTheLogCanBeWritten) {
    Fifo fifo;
    fifo.open_reader(true);
    auto log = RequestLog::open(fifo.path).value();
    // A reader that does not read: once the FIFO is full the writer waits for room, holding
    // its batch, and the flush runs out.
    std::size_t recorded = 0;
    do {
        for (int i = 0; i < 100; ++i, ++recorded) log->record("GET", "/r", 200, std::nullopt);
    } while (log->flush(200ms) && recorded < 100'000);
    ASSERT_FALSE(log->flush(0ms)) << "the writer never had to wait";
    // The queue takes 64k lines meanwhile (some were queued already); those past them are dropped.
    for (int i = 0; i < 64 * 1024 + 10; ++i, ++recorded) log->record("GET", "/r", 200, std::nullopt);
    const std::size_t dropped = log->dropped();
    EXPECT_GE(dropped, 10u);
    const std::string notice = "\n# " + std::to_string(dropped) + " lines dropped: the log fell behind\n";
    std::string taken;
    ASSERT_TRUE(testing::eventually([&] {
        taken += drain(fifo.reader);
        return taken.ends_with(notice);
    }, 20s)) << taken.substr(taken.size() > 200 ? taken.size() - 200 : 0);
    EXPECT_EQ(static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n')), recorded - dropped + 1);
}

// A terminal takes the lines as a file does (here the far side of a pseudo-terminal).
TEST(RequestLog, ATerminalWorks) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    {
        auto log = RequestLog::open(terminal).value();
        log->record("GET", "/tty", 200, std::nullopt);
        EXPECT_TRUE(log->close(5s));
    }
    std::string seen;
    char chunk[256];
    const auto n = ::read(master, chunk, sizeof chunk);
    if (n > 0) seen.assign(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(seen, "GET /tty 200 -\r\n") << "the terminal turns the line feed into CR LF";
    ::close(master);
}

}  // namespace
}  // namespace ternivaldo::gateway
