/*
 * Runs a write queue from coroutines on a one-thread io_context, with the writes on a pool of
 * three threads, and collects each result through a future. The tests hold a write open with
 * latches, or hold a SQLite file's lock from a second connection, and watch what the writes queued
 * behind it do. They check order, that no two writes overlap, that waiting writes occupy no pool
 * thread, that an exception does not block the queue, and that a write's time in the queue counts
 * toward its own wait.
 */
#include "core/knowledge/writer_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/knowledge/evidence.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::knowledge {
namespace {

namespace asio = boost::asio;

// One loop thread, as a connection loop has, and a pool of three.
struct QueueFixture {
    // The thread starts in the initialiser of the last member, when the loop, the pool and the
    // queue already exist; the guard keeps run() from returning while there is no work yet.
    QueueFixture() : work(asio::make_work_guard(io)), loop([this] { io.run(); }) {}
    ~QueueFixture() {
        // Without this reset run() would never return and the join would hang. Coroutines still
        // under way finish first, as they count as work themselves.
        work.reset();
        loop.join();
    }

    template <class F>
    std::future<std::invoke_result_t<F&>> write(F fn) {
        // The future carries either the result of fn or the exception it threw.
        return asio::co_spawn(io, WriterQueue::run(queue, pool, std::move(fn)), asio::use_future);
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    common::BlockingPool pool{3};
    std::shared_ptr<WriterQueue> queue = std::make_shared<WriterQueue>();
    std::thread loop;
};

TEST(WriterQueue, WritesRunOneAtATimeInOrderAndLeaveThePoolFree) {
    QueueFixture f;
    testing::Latch started(1);
    testing::Latch release(1);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto job = [&](int n) {
        return [&, n] {
            // The count includes this job, so a second job running at the same moment would record
            // 2.
            const int now = ++running;
            most = std::max(most.load(), now);
            if (n == 0) {
                started.arrive();
                release.wait();
            }
            // No lock guards this vector: it relies on the queue running one job at a time.
            order.push_back(n);
            --running;
            return n;
        };
    };
    std::vector<std::future<int>> writes;
    writes.push_back(f.write(job(0)));
    // Job 0 must hold the turn before the others are spawned, or they might not have to wait.
    ASSERT_TRUE(started.wait());
    for (int n = 1; n < 9; ++n) writes.push_back(f.write(job(n)));
    // Eight writes wait behind the first, and other work still finds the pool's threads.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.queue->waiting() < 8 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    EXPECT_EQ(f.queue->waiting(), 8u);
    // Job 0 holds one of the three threads. If waiting writes blocked threads as well, two of the
    // eight would take the rest and these jobs would miss their ten seconds.
    for (int other = 0; other < 3; ++other) {
        auto quick = asio::co_spawn(f.io, common::run_blocking(f.pool, [] { return 7; }), asio::use_future);
        ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(quick.get(), 7);
    }
    release.arrive();
    for (int n = 0; n < 9; ++n) {
        ASSERT_EQ(writes[static_cast<std::size_t>(n)].wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(writes[static_cast<std::size_t>(n)].get(), n);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(most.load(), 1);
}

TEST(WriterQueue, AFailedWritePassesTheTurnOn) {
    QueueFixture f;
    auto failed = f.write([]() -> int { throw std::runtime_error("write failed"); });
    auto next = f.write([] { return 2; });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get(), 2);
    // The exception comes out of the failed write's own future, after the write behind it has
    // already finished.
    EXPECT_THROW(failed.get(), std::runtime_error);
}

// Another program holds the file's write lock. Each queued ingest answers "database is locked"
// within its own wait after it was asked for, plus the wait of the one write running when it
// came, never after the waits of every write queued before it; once the lock is free, the next
// write goes in.
TEST(WriterQueue, QueuedWritesBehindAHeldLockEachAnswerWithinTheirBound) {
    QueueFixture f;
    testing::TempDir tmp;
    auto opened = open_knowledge_store(tmp / "k.sqlite");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    KnowledgeStoreHandle store = *opened;
    store->write_wait = std::chrono::seconds(1);
    auto other = sqlite::Connection::open((tmp / "k.sqlite").string());
    ASSERT_TRUE(other.has_value()) << other.error();
    // IMMEDIATE takes the write lock at once, without a statement that writes.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());

    using Clock = std::chrono::steady_clock;
    auto ingest = [&](const std::string& id) {
        EvidenceIngestRequest r;
        r.id = id;
        r.content = "queued";
        // The time is taken when the write is asked for, not when its turn comes, so waiting in
        // the queue uses up its allowance.
        return f.write([store, r, asked_at = Clock::now()] { return ingest_evidence(*store, r, asked_at); });
    };
    struct Queued {
        Clock::time_point asked_at;
        std::future<std::expected<std::int64_t, std::string>> answer;
    };
    std::vector<Queued> queued;
    // Braces evaluate left to right, so this time is never later than the one the write itself
    // carries.
    for (int n = 0; n < 6; ++n) queued.push_back({Clock::now(), ingest("q" + std::to_string(n))});
    // Scheduling on a loaded machine gets a second on top.
    const auto bound = 2 * store->write_wait + std::chrono::seconds(1);
    // The bound is 2 * 1 s + 1 s = 3 s. If each write waited its full second only once its turn
    // came, the fourth would answer after about 4 s and miss it.
    for (std::size_t n = 0; n < queued.size(); ++n) {
        ASSERT_EQ(queued[n].answer.wait_until(queued[n].asked_at + bound), std::future_status::ready)
            << "write " << n << " waited out the writes before it";
        auto answer = queued[n].answer.get();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "sqlite insert evidence failed: database is locked");
    }
    ASSERT_TRUE(other->exec("COMMIT").has_value());
    auto after = ingest("after");
    ASSERT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(after.get().has_value());
}

}  // namespace
}  // namespace ternivaldo::knowledge
