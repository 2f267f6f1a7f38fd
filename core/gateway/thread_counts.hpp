// How many threads the gateway runs of each kind, from the CPUs this process may use (its
// affinity mask and CPU quota: platform::usable_cpus), and its blocking pool made to them.
//
//   ConnectionLoops loops(thread_counts().loops);
//   auto pool = make_blocking_pool();          // threads at the priorities of their work
#pragma once
#include "core/common/blocking_pool.hpp"

#include <memory>

namespace ternivaldo::gateway {

struct ThreadCounts {
    // Connection loops: half the CPUs and one more (one on one CPU), so that the peers a busy
    // gateway serves on the same machine (the webview, local upstreams, the pool's searches)
    // keep cores of their own: loops and their clients' threads that outnumber the cores leave
    // a loop preempted for a whole default slice, with every connection it holds
    // (bench/proxy.sh at 64 connections). The serving ones grow with the connections
    // (StartOptions::connections_per_loop); the others sleep.
    unsigned loops = 1;
    // Pool threads for work a person waits for: a quarter of the CPUs and one more, at least 2.
    // A split search gains little from more (its scoring is bound by memory), and two searches
    // at once then still leave most cores to the loops.
    unsigned waited_for = 2;
    // Pool threads for background work: a quarter of the CPUs, at least 1.
    unsigned background = 1;
};

ThreadCounts thread_counts_for(unsigned cpus);
// For the CPUs the calling thread may use (at the start: the process).
ThreadCounts thread_counts();

// The gateway's blocking pool: work a person waits for runs at the loops' priority, background
// work below it (platform::ThreadPriority).
std::shared_ptr<common::BlockingPool> make_blocking_pool(const ThreadCounts& counts = thread_counts());

}  // namespace ternivaldo::gateway
