// A route whose store call is slow holds only its own request: other connections of the same
// connection loop are answered meanwhile.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo {
namespace {

// Holds the first piece of work of one kind that runs once armed, on whatever thread runs it,
// until released: a SQLite statement of any connection of this process (through an
// auto-extension, so it reaches the stores' connections however they open them), or the
// hardware probe (its read of PROCESSOR_IDENTIFIER through the gateway's environment, which
// every probing route reads). The store's own index load on the background threads is never
// held: it may run at any time after the open, and holding it would hold no request.
class Hold {
public:
    enum class Kind { sqlite, probe };

    Hold() {
        current_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~Hold() {
        release();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        current_ = nullptr;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    void arm(Kind kind) {
        rounds_.push_back(std::make_unique<Round>());
        kind_ = kind;
        armed_ = rounds_.back().get();
    }
    // True once the armed work is held.
    bool held() { return rounds_.back()->held.wait(); }
    // True while the held work still waits for release().
    bool holding() const { return !rounds_.back()->left; }
    void release() {
        armed_ = nullptr;
        if (!rounds_.empty()) rounds_.back()->released.arrive();
    }
    testing::EnvSpy env_spy() {
        return [this](std::string_view name) {
            if (name == "PROCESSOR_IDENTIFIER") hold_if(Kind::probe);
        };
    }

private:
    struct Round {
        testing::Latch held{1};
        testing::Latch released{1};
        std::atomic<bool> left{false};
    };

    void hold_if(Kind kind) {
        if (kind_ != kind) return;
        Round* round = armed_.exchange(nullptr);
        if (!round) return;
        round->held.arrive();
        // Bounded: a test that fails before releasing still ends.
        round->released.wait(std::chrono::seconds(30));
        round->left = true;
    }
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_progress_handler(db, 1, &on_progress, nullptr);
        return SQLITE_OK;
    }
    static int on_progress(void*) {
        if (Hold* self = current_; self && !on_background_thread()) self->hold_if(Kind::sqlite);
        return 0;
    }
    static bool on_background_thread() {
        char name[16] = {};
        return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "pool-background") == 0;
    }

    static inline std::atomic<Hold*> current_{nullptr};
    // Kept to the end: a released thread may still be on its way out of its round.
    std::vector<std::unique_ptr<Round>> rounds_;
    std::atomic<Kind> kind_{Kind::sqlite};
    std::atomic<Round*> armed_{nullptr};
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
        Hold::Kind held;
        std::string request;
        unsigned status;  // the held request's answer once released
    };
    using enum Hold::Kind;
    const Case cases[] = {
        {"ingest", sqlite,
         request_bytes("POST", "/v1/knowledge/ingest",
                       R"({"id":"a","sourceId":"s","modality":"note","content":"red apple","vector":[1,0]})"),
         200},
        {"search", sqlite,
         request_bytes("POST", "/v1/knowledge/search", R"({"queryText":"apple","queryVector":[1,0]})"), 200},
        {"stats", sqlite, request_bytes("GET", "/v1/knowledge/stats"), 200},
        {"benchmark record", sqlite,
         request_bytes("POST", "/v1/benchmark/record",
                       R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":16,"ttftMs":1,)"
                       R"("tokensPerSec":2,"peakMemoryMb":3})"),
         200},
        {"benchmark summary", sqlite, request_bytes("GET", "/v1/benchmark/summary"), 200},
        {"local tool", sqlite,
         request_bytes("POST", "/v1/mcp/invoke", R"({"toolName":"tn_local_knowledge_search","arguments":{"query":"x"}})"),
         200},
        {"templates", sqlite, request_bytes("GET", "/v1/canvas/templates?orgId=o1", {}, "Authorization: Bearer tok\r\n"),
         401},
        {"catalog", probe, request_bytes("GET", "/v1/capabilities/catalog"), 200},
        {"policy", probe, request_bytes("GET", "/v1/runtime/policy"), 200},
        {"models status", probe, request_bytes("GET", "/_core/models/status"), 200},
        // The local road probes the hardware once per request; the model server is unreachable.
        {"invoke", probe,
         request_bytes("POST", "/v1/capabilities/invoke", R"({"capability":"chat","executionMode":"local-only"})"), 200},
    };
    const std::string health = request_bytes("GET", "/_core/health");

    testing::TempDir tmp;
    Hold hold;  // before the gateway opens its databases
    gateway::ConnectionLoops loops(1);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    // Ollama's port is closed: the models status answers without it.
    testing::TestGateway gw({{"TERNIVALDO_KNOWLEDGE_DB", (tmp / "k.sqlite").string()}, {"OLLAMA_HOST", "127.0.0.1:1"}},
                            std::move(options), hold.env_spy());

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Once unheld first, so that nothing but this request's own work touches SQLite below.
        auto warm = gw.connect();
        warm.send(c.request);
        ASSERT_EQ(warm.read_response().status, c.status);

        auto slow = gw.connect();
        auto other = gw.connect();
        hold.arm(c.held);
        slow.send(c.request);
        ASSERT_TRUE(hold.held()) << "the route never reached the held work";
        other.send(health);
        testing::TestResponse answer;
        try {
            answer = other.read_response();
        } catch (const std::exception& e) {
            hold.release();
            FAIL() << "health waited for the held work: " << e.what();
        }
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json()["ok"], true);
        hold.release();
        EXPECT_EQ(slow.read_response().status, c.status);
    }
}

TEST(OffLoop, AShutdownThatRunsOutOfTimeWithAJobHeldCanWaitAgainBeforeTheLoopsGo) {
    testing::TempDir tmp;
    Hold hold;
    gateway::ConnectionLoops loops(1);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    testing::TestGateway gw({{"TERNIVALDO_KNOWLEDGE_DB", (tmp / "k.sqlite").string()}}, std::move(options));
    const std::string stats = request_bytes("GET", "/v1/knowledge/stats");
    auto warm = gw.connect();
    warm.send(stats);
    ASSERT_EQ(warm.read_response().status, 200u);

    auto slow = gw.connect();
    hold.arm(Hold::Kind::sqlite);
    slow.send(stats);
    ASSERT_TRUE(hold.held());
    // The job will still post its answer into the loop: the loop must stay until it has.
    EXPECT_FALSE(gw.shutdown(std::chrono::milliseconds(50)));
    hold.release();
    EXPECT_TRUE(gw.shutdown(std::chrono::seconds(10)));
    EXPECT_EQ(slow.read_response().status, 200u);
}

TEST(OffLoop, TheStartDoesNotWaitForTheHardwareProbe) {
    Hold hold;
    hold.arm(Hold::Kind::probe);
    gateway::ConnectionLoops loops(1);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    testing::TestGateway gw({}, std::move(options), hold.env_spy());
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(hold.holding()) << "the start waited for the probe";

    EXPECT_EQ(gw.get("/_core/health").status, 200u);
    // The memory manager is sized by the probe: its routes wait for it, off the loop.
    auto memory = gw.connect();
    memory.send(request_bytes("GET", "/v1/runtime/memory"));
    EXPECT_EQ(gw.get("/v1/runtime/adapters").status, 200u);
    EXPECT_TRUE(hold.holding());
    hold.release();
    const auto answer = memory.read_response();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.json()["tier"].get<std::string>().empty());
}

}  // namespace
}  // namespace ternivaldo
