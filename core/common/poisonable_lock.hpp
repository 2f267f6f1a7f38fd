// A mutex over a value that stays broken once an operation left it through an exception, so
// later users learn the value may be half-changed instead of reading it.
#pragma once
#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ternivaldo {

struct LockPoisoned {};

template <class T>
class PoisonableLock {
public:
    template <class... Args>
    explicit PoisonableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Runs fn(value) under the lock. A broken lock runs nothing. An exception that escapes fn
    // breaks the lock for good and goes on to the caller.
    template <class F>
    auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, LockPoisoned> {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard guard(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(LockPoisoned{});
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<F>(fn)(value_);
                return {};
            } else {
                return std::forward<F>(fn)(value_);
            }
        } catch (...) {
            poisoned_.store(true, std::memory_order_relaxed);
            throw;
        }
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// Flattens what with() gave for an operation that fails with a text: a broken lock becomes
// `poisoned_text`.
template <class T>
std::expected<T, std::string> or_poisoned(
    std::expected<std::expected<T, std::string>, LockPoisoned> result, std::string_view poisoned_text) {
    if (!result) return std::unexpected(std::string(poisoned_text));
    return std::move(*result);
}

}  // namespace ternivaldo
