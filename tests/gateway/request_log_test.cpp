// The optional request log: one line per answered request, whichever road answered it, with
// nothing from the query or the other headers.
#include "core/gateway/request_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace ternivaldo::gateway {
namespace {

using testing::FakePeer;
using testing::Reply;
using testing::TempDir;
using testing::TestGateway;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RequestLog, LineEscapesWhatWouldBreakIt) {
    EXPECT_EQ(request_log_line("GET", "/_core/status?key=abc", 200, "ternivaldo://localhost"),
              "GET /_core/status 200 ternivaldo://localhost\n");
    EXPECT_EQ(request_log_line("GET", "/a%20b", 404, std::nullopt), "GET /a%2520b 404 -\n");
    EXPECT_EQ(request_log_line("POST", "/x", 403, "evil one\tx\xC3\xA9"), "POST /x 403 evil%20one%09x%C3%A9\n");
    EXPECT_EQ(request_log_line("CONNECT", "host:443", 503, ""), "CONNECT - 503 -\n");
}

TEST(RequestLog, RecordsEveryRoadWithoutQueriesOrOtherHeaders) {
    TempDir dir;
    const auto log = dir / "requests.log";
    FakePeer web(Reply::text(404, "no such page"));
    TestGateway gw({{"TERNIVALDO_REQUEST_LOG", log.string()}, {"TERNIVALDO_WEB_UPSTREAM", web.url()}});

    const testing::HeaderList secret = {{"Authorization", "Bearer sk-very-secret"}, {"Cookie", "session=hush"}};
    auto with = [&](testing::HeaderList extra) {
        extra.insert(extra.end(), secret.begin(), secret.end());
        return extra;
    };
    EXPECT_EQ(gw.get("/_core/health?token=querysecret", with({{"Origin", "ternivaldo://localhost"}})).status, 200u);
    EXPECT_EQ(gw.post("/_core/mode", "{}", "application/json", with({{"Origin", "https://evil.example"}})).status, 403u);
    EXPECT_EQ(gw.request("OPTIONS", "/anything", {}, secret).status, 200u);
    EXPECT_EQ(gw.get("/studio/board?key=querysecret", secret).status, 404u);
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
    auto lines = lines_of(log);
    std::ranges::sort(lines);
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected);
    const auto text = testing::read_file(log);
    for (const char* leak : {"querysecret", "sk-very-secret", "hush", "evil.example/"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;
}

TEST(RequestLog, AnUnopenableFileLeavesTheGatewayServing) {
    TempDir dir;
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
        auto log = std::make_shared<RequestLog>(std::fopen(path.c_str(), "ae"));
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

}  // namespace
}  // namespace ternivaldo::gateway
