/*
 * Checks how PoisonableLock reacts when a callback given to with() fails. An escaping exception
 * reaches the caller and leaves the lock poisoned, after which with() returns an empty result
 * without running the callback. An error that is returned as a value leaves the lock usable.
 */
#include "core/common/poisonable_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ternivaldo {
namespace {

TEST(PoisonableLock, AnEscapedExceptionBreaksItForGood) {
    PoisonableLock<std::string> lock("before");
    EXPECT_EQ(lock.with([](std::string& v) { return v; }).value(), "before");

    EXPECT_THROW((void)lock.with([](std::string& v) {
        v = "half-written";
        throw std::runtime_error("boom");
    }), std::runtime_error);

    EXPECT_TRUE(lock.poisoned());
    bool ran = false;
    auto read = lock.with([&](std::string& v) {
        ran = true;
        return v;
    });
    EXPECT_FALSE(read.has_value());
    EXPECT_FALSE(ran) << "a broken lock must not hand out the half-written value";
    EXPECT_FALSE(lock.with([](std::string&) {}).has_value());
}

TEST(PoisonableLock, ExpectedFailuresDoNotBreakIt) {
    PoisonableLock<int> lock(1);
    auto failed = lock.with([](int&) -> std::expected<int, std::string> {
        return std::unexpected(std::string("ordinary failure"));
    });
    // The outer result says the lock was usable and the inner one carries the callback's own
    // failure, so both levels need checking.
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->has_value());
    EXPECT_FALSE(lock.poisoned());
}

}  // namespace
}  // namespace ternivaldo
