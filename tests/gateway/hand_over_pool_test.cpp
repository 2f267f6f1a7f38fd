#include "core/gateway/hand_over_pool.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace ternivaldo::gateway {
namespace {

TEST(HandOverPool, KeepsBlocksOfOneSizeForReuse) {
    HandOverPool pool;
    void* first = pool.allocate(352);
    pool.deallocate(first, 352);
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(pool.allocate(352), first);
    EXPECT_EQ(pool.kept(), 0u);
    pool.deallocate(first, 352);

    // Another size goes to the heap and back, and leaves the kept ones alone.
    void* other = pool.allocate(64);
    pool.deallocate(other, 64);
    EXPECT_EQ(pool.kept(), 1u);
}

TEST(HandOverPool, GivesBackWhatABurstLeavesOverItsBound) {
    HandOverPool pool;
    std::vector<void*> burst(1000);
    for (auto& block : burst) block = pool.allocate(128);
    for (void* block : burst) pool.deallocate(block, 128);
    EXPECT_EQ(pool.kept(), 256u);
}

// The pool only helps if Asio takes the bound allocator for the queued handler: a post to the
// loop's own executor does.
TEST(HandOverPool, PostedHandlersComeFromThePool) {
    auto pool = std::make_shared<HandOverPool>();
    boost::asio::io_context loop(1);
    std::array<char, 200> payload{};  // a capture of about a socket's size
    int ran = 0;
    for (int round = 0; round < 3; ++round) {
        boost::asio::post(loop.get_executor(),
                          boost::asio::bind_allocator(HandOverAllocator<void>(pool), [&ran, payload] { ran += payload[0] + 1; }));
        loop.run();
        loop.restart();
        EXPECT_EQ(pool->kept(), 1u) << "round " << round;
    }
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace ternivaldo::gateway
