/*
 * Reuses freed blocks of a single size under a mutex, taking the latest one first, and leaves the
 * rest to the heap.
 */
#include "core/gateway/hand_over_pool.hpp"

#include <new>

namespace ternivaldo::gateway {

HandOverPool::~HandOverPool() {
    for (void* block : free_) ::operator delete(block);
}

void* HandOverPool::allocate(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (block_size_ == 0) block_size_ = bytes;
        if (bytes == block_size_ && !free_.empty()) {
            void* block = free_.back();
            free_.pop_back();
            return block;
        }
    }
    return ::operator new(bytes);
}

void HandOverPool::deallocate(void* block, std::size_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        // The constructor reserved room for kMaxKept entries, so below that count push_back cannot
        // reallocate, and so cannot throw out of this noexcept function.
        if (bytes == block_size_ && free_.size() < kMaxKept) {
            free_.push_back(block);
            return;
        }
    }
    ::operator delete(block);
}

std::size_t HandOverPool::kept() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace ternivaldo::gateway
