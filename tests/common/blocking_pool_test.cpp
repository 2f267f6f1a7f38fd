/*
 * Drives a thread pool from coroutines and posted jobs, then an io_context loop with handlers that
 * throw. In the coroutine tests run_async takes a coroutine and hands back its result, while
 * run_blocking inside it moves a callable to a pool thread and resumes the caller with the value
 * or the exception. Latches with ten-second limits order the threads, so a missing signal fails a
 * check instead of blocking for ever. The loop tests queue their work first, capture stderr, and
 * only then run the loop.
 */
#include "core/common/blocking_pool.hpp"
#include "core/common/io_loop.hpp"

#include "tests/support/async.hpp"
#include "tests/support/latch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ternivaldo::common {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, RunsTheWorkOnThePoolAndResumesOnTheCaller) {
    BlockingPool pool(2);
    // The closure is a temporary that lives to the end of this full expression. The coroutine
    // reads its captures through it, so it has to finish inside run_async; kept for a later
    // statement, it would refer to a dead closure.
    const auto result = testing::run_async([&]() -> asio::awaitable<std::pair<bool, bool>> {
        const auto caller = std::this_thread::get_id();
        const bool ran_on_pool = co_await run_blocking(pool, [&] { return pool.on_pool_thread(); });
        co_return std::pair{ran_on_pool, std::this_thread::get_id() == caller};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_TRUE(result.second);
}

TEST(BlockingPool, RethrowsTheWorksExceptionInTheCaller) {
    BlockingPool pool(1);
    const auto text = testing::run_async([&]() -> asio::awaitable<std::string> {
        try {
            co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            // The text is copied into the string result while the exception is still alive.
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(text, "disk gone");
}

TEST(BlockingPool, CarriesResultsWithoutADefaultAndNoResult) {
    // Move-only and without a default constructor, so the result can neither be copied out nor
    // assigned into a slot built beforehand.
    struct Handle {
        explicit Handle(int v) : value(std::make_unique<int>(v)) {}
        std::unique_ptr<int> value;
    };
    BlockingPool pool(1);
    int side_effect = 0;
    const int got = testing::run_async([&]() -> asio::awaitable<int> {
        co_await run_blocking(pool, [&] { side_effect = 7; });
        // A job that owns something: under ASan this shows a double free of the capture.
        auto make = [text = std::string(64, 'x')] { return Handle(static_cast<int>(text.size()) - 22); };
        // The captured text has 64 characters, so the job returns Handle(64 - 22), the 42 checked
        // below.
        const Handle h = co_await run_blocking(pool, std::move(make));
        co_return *h.value;
    }());
    EXPECT_EQ(got, 42);
    EXPECT_EQ(side_effect, 7);
}

TEST(BlockingPool, JobsRunSideBySide) {
    BlockingPool pool(2);
    testing::Latch both(2);
    // Each job waits for the other's arrival. Run one after the other, the first would wait out
    // its ten seconds and return false.
    auto job = [&] {
        both.arrive();
        return both.wait(std::chrono::seconds(10));
    };
    // The async policy is needed: a deferred call would start only at first.get(), after the
    // second job had already waited alone.
    auto first = std::async(std::launch::async, [&] { return testing::run_async(run_blocking(pool, job)); });
    EXPECT_TRUE(testing::run_async(run_blocking(pool, job)));
    EXPECT_TRUE(first.get());
}

// The owner's start hook runs on every thread, with the kind of work the thread takes, before
// its first job.
TEST(BlockingPool, EachThreadRunsTheStartHookWithItsKindBeforeAnyJob) {
    // Guards the map, which hooks and jobs touch from pool threads. Both are declared before the
    // pool and so are destroyed after it.
    std::mutex mutex;
    std::map<std::thread::id, Urgency> started;
    BlockingPool pool(2, 1, [&](Urgency urgency) {
        std::lock_guard lock(mutex);
        started.emplace(std::this_thread::get_id(), urgency);
    });
    const auto kind_of_this_thread = [&]() -> std::optional<Urgency> {
        std::lock_guard lock(mutex);
        const auto it = started.find(std::this_thread::get_id());
        // No entry means the hook has not run on this thread; the empty optional then fails the
        // comparison with either kind.
        if (it == started.end()) return std::nullopt;
        return it->second;
    };
    using Kinds = std::pair<std::optional<Urgency>, std::optional<Urgency>>;
    const auto [waited_for, background] = testing::run_async([&]() -> asio::awaitable<Kinds> {
        auto first = co_await run_blocking(pool, kind_of_this_thread);
        auto second = co_await run_blocking(pool, kind_of_this_thread, Urgency::background);
        co_return Kinds{first, second};
    }());
    EXPECT_EQ(waited_for, Urgency::waited_for);
    EXPECT_EQ(background, Urgency::background);
}

TEST(BlockingPool, BackgroundWorkNeverHoldsUpWorkAPersonWaitsFor) {
    BlockingPool pool(1, 1);
    testing::Latch release(1);
    testing::Latch busy(1);
    pool.post_job(
        [&] {
            busy.arrive();
            release.wait(std::chrono::seconds(10));
        },
        Urgency::background);
    ASSERT_TRUE(busy.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(testing::run_async(run_blocking(pool, [&] { return pool.on_pool_thread(); })));
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20))) << "a posted job counts until it has run";
    release.arrive();
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
}

TEST(BlockingPool, AJobThatLetsGoOfThePoolItselfStillEndsCleanly) {
    auto pool = std::make_shared<BlockingPool>(1, 1);
    // Shared with the job, whose thread may still be leaving it when the test ends.
    auto ended = std::make_shared<testing::Latch>(1);
    // Taken before the shared_ptr moves into the job, which leaves pool empty.
    BlockingPool& raw = *pool;
    // The job holds the last reference: the pool goes from inside it, and its count of jobs
    // must outlive it for the job's own end.
    raw.post_job([owner = std::move(pool), ended]() mutable {
        owner.reset();
        ended->arrive();
    });
    EXPECT_TRUE(ended->wait(std::chrono::seconds(10)));
}

TEST(IoLoop, WhatEscapesASpawnedCoroutineIsReportedWithItsName) {
    asio::io_context io;
    const auto escaped_before = escaped_handler_count();
    // The unreachable co_return makes this lambda a coroutine. Without it the exception would
    // leave the plain call instead of reaching the completion handler.
    asio::co_spawn(io, []() -> asio::awaitable<void> { throw std::runtime_error("ticker broke"); co_return; },
                   ReportEscaped{"test-ticker"});
    asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; }, ReportEscaped{"quiet"});
    ::testing::internal::CaptureStderr();
    run_io_context(io, "test-loop");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(escaped_handler_count() - escaped_before, 1u);
    EXPECT_NE(err.find("test-ticker: coroutine failed: ticker broke"), std::string::npos) << err;
    EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
}

TEST(IoLoop, AThrowingHandlerDoesNotEndTheLoop) {
    asio::io_context io;
    bool later_ran = false;
    // The harmless handler sits between two throwing ones, and the last throws an int, which a
    // catch of std::exception would miss.
    asio::post(io, [] { throw std::logic_error("broken handler"); });
    asio::post(io, [&] { later_ran = true; });
    asio::post(io, [] { throw 7; });
    const auto escaped_before = escaped_handler_count();
    ::testing::internal::CaptureStderr();
    run_io_context(io, "test-loop");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(later_ran);
    EXPECT_EQ(escaped_handler_count() - escaped_before, 2u);
    EXPECT_NE(err.find("test-loop"), std::string::npos) << err;
    EXPECT_NE(err.find("broken handler"), std::string::npos) << err;
}

}  // namespace
}  // namespace ternivaldo::common
