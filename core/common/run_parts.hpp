// Splits one piece of work into numbered parts that the calling thread and helpers on a
// blocking pool take from one counter, so the call never waits on work that sits queued
// behind it: with every pool thread busy, the caller simply does every part itself. The call
// blocks its thread until every part has ended: call it on the pool, never on a loop.
//
//   run_parts(pool.get(), parts, [&](std::size_t part) { score(rows_of(part)); });
#pragma once
#include <cstddef>
#include <functional>

#include "core/common/blocking_pool.hpp"

namespace ternivaldo::common {

// Calls fn(0) .. fn(parts - 1), each once, and returns when all have returned. Without a pool
// the caller runs them in order. The first exception of a part is rethrown after all ended.
// The helpers are the pool's other threads for work a person waits for, fewer than the cores
// (the gateway's sizes: gateway/thread_counts.hpp), so that split searches leave cores to the
// connection loops.
void run_parts(BlockingPool* pool, std::size_t parts, const std::function<void(std::size_t)>& fn);

}  // namespace ternivaldo::common
