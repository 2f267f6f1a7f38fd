// The cap on open connections that keeps descriptors for the gateway's own work (the database,
// static files, upstream sockets, children's pipes), and what the server sheds at the cap: the
// connections that have waited longest on their client for a request head or body. Relays and
// answers on their way are never shed.
//
//   const std::size_t cap = connection_cap(platform::open_file_limit());
//   OpenSlot slot(open_count);                 // at the accept; given back when the connection ends
//   ClientWaitScope waiting(conn.wait, now);   // around a read of a head or body
//   for (auto i : oldest_waits(since, 1)) ...  // whom to shed first
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ternivaldo::gateway {

// The most connections open at once under `descriptor_limit` (0: no limit): a quarter of the
// limit, and at least 32 (half of a small limit), stays for the gateway's own work.
std::size_t connection_cap(std::size_t descriptor_limit);

// How many connections to shed at once at the cap: a few for a large cap, so that a flood does
// not scan every connection for each one it opens.
std::size_t shed_batch(std::size_t cap);

// Whether a connection waits on its client for a request head or body, and since when. Set and
// cleared on the connection's own thread; the accept loop reads it.
class ClientWait {
public:
    using Clock = std::chrono::steady_clock;

    void begin(Clock::time_point since) { since_.store(since.time_since_epoch().count(), std::memory_order_relaxed); }
    void end() { since_.store(kNotWaiting, std::memory_order_relaxed); }
    std::optional<Clock::time_point> since() const;

private:
    static constexpr Clock::rep kNotWaiting = Clock::rep(-1);
    std::atomic<Clock::rep> since_{kNotWaiting};
};

// Marks a wait on the client for as long as it is in scope.
class ClientWaitScope {
public:
    ClientWaitScope(ClientWait& wait, ClientWait::Clock::time_point since) : wait_(wait) { wait_.begin(since); }
    ~ClientWaitScope() { wait_.end(); }
    ClientWaitScope(const ClientWaitScope&) = delete;
    ClientWaitScope& operator=(const ClientWaitScope&) = delete;

private:
    ClientWait& wait_;
};

// One connection's place in the count of open ones, from its accept on. It is given back once:
// when the connection ends, or earlier when the accept loop sheds it (the two may run on
// different threads); a shed that finds the connection busy again takes it back.
class OpenSlot {
public:
    explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> open);
    OpenSlot(OpenSlot&& other) noexcept;
    OpenSlot& operator=(OpenSlot&&) = delete;
    ~OpenSlot() { give_back(); }

    // True for the call that gave the place back.
    bool give_back();
    void take_back();
    bool held() const { return held_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
    std::atomic<bool> held_;
};

// The indexes of the `count` earliest times in `since` (all of them when there are fewer).
std::vector<std::size_t> oldest_waits(std::span<const ClientWait::Clock::time_point> since, std::size_t count);

}  // namespace ternivaldo::gateway
