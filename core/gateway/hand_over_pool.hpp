// Memory for the accepted connections' hand-over to their loops. Each hand-over is made on the
// accepting thread and freed on a loop, so the accepting thread never gets its blocks back for
// reuse: made one by one from its heap, they would sit between the socket registrations that
// Asio keeps there for good, and after a load leave holes no page can be returned from. Kept
// here for reuse, they are made only while the number in flight grows.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ternivaldo::gateway {

class HandOverPool {
public:
    HandOverPool() { free_.reserve(kMaxKept); }
    HandOverPool(const HandOverPool&) = delete;
    HandOverPool& operator=(const HandOverPool&) = delete;
    ~HandOverPool();

    void* allocate(std::size_t bytes);
    void deallocate(void* block, std::size_t bytes) noexcept;

    std::size_t kept() const;

private:
    // More than this many waiting at once is a burst; the blocks beyond it go back to the heap.
    static constexpr std::size_t kMaxKept = 256;

    mutable std::mutex mutex_;
    std::size_t block_size_ = 0;  // the first size asked for; other sizes are not kept
    std::vector<void*> free_;
};

// The allocator a hand-over is bound to; each copy shares the pool, which lives until the last
// hand-over has gone, even past the server.
template <class T>
struct HandOverAllocator {
    using value_type = T;

    explicit HandOverAllocator(std::shared_ptr<HandOverPool> p) noexcept : pool(std::move(p)) {}
    template <class U>
    HandOverAllocator(const HandOverAllocator<U>& other) noexcept : pool(other.pool) {}

    T* allocate(std::size_t n) { return static_cast<T*>(pool->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool->deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const HandOverAllocator<U>& other) const noexcept { return pool == other.pool; }

    std::shared_ptr<HandOverPool> pool;
};

}  // namespace ternivaldo::gateway
