// A route whose store call is slow holds only its own request: other connections of the same
// connection loop are answered meanwhile.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo {
namespace {

// Holds the first SQLite statement that any connection of this process runs once armed, on
// whatever thread runs it, until released. Installed through an auto-extension, so it reaches
// the gateway's own connections without knowing how the stores open them.
class SqliteHold {
public:
    SqliteHold() {
        current_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~SqliteHold() {
        release();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        current_ = nullptr;
    }
    SqliteHold(const SqliteHold&) = delete;
    SqliteHold& operator=(const SqliteHold&) = delete;

    // Holds the next statement; `held()` then waits until one is held.
    void arm() {
        held_ = std::make_unique<testing::Latch>(1);
        released_ = std::make_unique<testing::Latch>(1);
        armed_ = true;
    }
    bool held() { return held_->wait(); }
    void release() {
        armed_ = false;
        if (released_) released_->arrive();
    }

private:
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_progress_handler(db, 1, &on_progress, nullptr);
        return SQLITE_OK;
    }
    static int on_progress(void*) {
        SqliteHold* self = current_;
        if (self && self->armed_.exchange(false)) {
            self->held_->arrive();
            // Bounded: a test that fails before releasing still ends.
            self->released_->wait(std::chrono::seconds(30));
        }
        return 0;
    }

    static inline std::atomic<SqliteHold*> current_{nullptr};
    std::atomic<bool> armed_{false};
    std::unique_ptr<testing::Latch> held_;
    std::unique_ptr<testing::Latch> released_;
};

std::string request_bytes(std::string_view method, std::string_view target, std::string_view body = {},
                          std::string_view extra_headers = {}) {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    bytes += extra_headers;
    if (!body.empty())
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return bytes + "\r\n" + std::string(body);
}

TEST(OffLoop, AHeldStoreCallDoesNotDelayAnotherConnectionOfItsLoop) {
    struct Case {
        std::string_view name;
        std::string request;
        unsigned status;  // the held request's answer once released
    };
    const Case cases[] = {
        {"ingest",
         request_bytes("POST", "/v1/knowledge/ingest",
                       R"({"id":"a","sourceId":"s","modality":"note","content":"red apple","vector":[1,0]})"),
         200},
        {"search", request_bytes("POST", "/v1/knowledge/search", R"({"queryText":"apple","queryVector":[1,0]})"), 200},
        {"stats", request_bytes("GET", "/v1/knowledge/stats"), 200},
        {"benchmark record",
         request_bytes("POST", "/v1/benchmark/record",
                       R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":16,"ttftMs":1,)"
                       R"("tokensPerSec":2,"peakMemoryMb":3})"),
         200},
        {"benchmark summary", request_bytes("GET", "/v1/benchmark/summary"), 200},
        {"local tool",
         request_bytes("POST", "/v1/mcp/invoke", R"({"toolName":"tn_local_knowledge_search","arguments":{"query":"x"}})"),
         200},
        {"templates", request_bytes("GET", "/v1/canvas/templates?orgId=o1", {}, "Authorization: Bearer tok\r\n"), 401},
    };
    const std::string health = request_bytes("GET", "/_core/health");

    testing::TempDir tmp;
    SqliteHold hold;  // before the gateway opens its databases
    gateway::ConnectionLoops loops(1);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    testing::TestGateway gw({{"TERNIVALDO_KNOWLEDGE_DB", (tmp / "k.sqlite").string()}}, std::move(options));

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Once unheld first, so that nothing but this request's own work touches SQLite below.
        auto warm = gw.connect();
        warm.send(c.request);
        ASSERT_EQ(warm.read_response().status, c.status);

        auto slow = gw.connect();
        auto other = gw.connect();
        hold.arm();
        slow.send(c.request);
        ASSERT_TRUE(hold.held()) << "the route never reached SQLite";
        other.send(health);
        testing::TestResponse answer;
        try {
            answer = other.read_response();
        } catch (const std::exception& e) {
            hold.release();
            FAIL() << "health waited for the held store call: " << e.what();
        }
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json()["ok"], true);
        hold.release();
        EXPECT_EQ(slow.read_response().status, c.status);
    }
}

}  // namespace
}  // namespace ternivaldo
