/*
 * Drives LoopFill through opens and closes and compares the loops it picks with the expected ones.
 * take() returns a loop's index and counts a connection there until release() is called with that
 * index, so each choice depends on the calls before it.
 */
#include "core/gateway/loop_fill.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::gateway {
namespace {

// A script of connections: "+" opens one (the loop it got is recorded), "-N" closes one of loop N.
TEST(LoopFill, LoopsFillInTurnThenTheFewestTakesTheNext) {
    struct Case {
        std::string_view what;
        std::size_t loops;
        unsigned per_loop;
        std::vector<std::string_view> steps;
        std::vector<std::size_t> taken;
    };
    // In "past full" five opens leave 3 and 2 connections on loops 0 and 1. Closing one on loop 1
    // makes it 3 and 1, so the next two opens both go to loop 1, ending at 3 and 3.
    const Case kCases[] = {
        {"each loop fills before the next serves", 3, 2, {"+", "+", "+", "+", "+", "+"}, {0, 0, 1, 1, 2, 2}},
        {"all full: the fewest, first of equals", 3, 2, {"+", "+", "+", "+", "+", "+", "+", "+"}, {0, 0, 1, 1, 2, 2, 0, 1}},
        {"a closed connection's room is taken first", 3, 2, {"+", "+", "+", "+", "-0", "+", "+"}, {0, 0, 1, 1, 0, 2}},
        {"room on a later loop while an earlier one is full", 3, 2, {"+", "+", "+", "+", "+", "-1", "+"},
         {0, 0, 1, 1, 2, 1}},
        {"one per loop spreads like turns", 3, 1, {"+", "+", "+", "+"}, {0, 1, 2, 0}},
        {"past full, the least loaded", 2, 1, {"+", "+", "+", "+", "+", "-1", "+", "+"}, {0, 1, 0, 1, 0, 1, 1}},
        {"one loop takes all", 1, 4, {"+", "+", "+", "+", "+"}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        // A new LoopFill for each case, so that counts start at zero.
        LoopFill fill(c.loops, c.per_loop);
        std::vector<std::size_t> taken;
        for (const auto step : c.steps) {
            if (step == "+") taken.push_back(fill.take());
            else fill.release(std::stoul(std::string(step.substr(1))));
        }
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

TEST(LoopFill, CountsTheOpenConnectionsOfEachLoop) {
    LoopFill fill(2, 3);
    // With room for three a loop, the fourth connection spills over to loop 1.
    for (int i = 0; i < 4; ++i) fill.take();
    EXPECT_EQ(fill.open_on(0), 3u);
    EXPECT_EQ(fill.open_on(1), 1u);
    fill.release(0);
    EXPECT_EQ(fill.open_on(0), 2u);
}

}  // namespace
}  // namespace ternivaldo::gateway
