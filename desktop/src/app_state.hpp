// The shell's managed state, shared by the commands and the exit routine.
#pragma once
#include "core/net/http_client.hpp"
#include "core/stack/local_stack.hpp"
#include "core/updater/state.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace ternivaldo::desktop {

// A value filled at start and taken out once at exit. Nothing that can fail runs while the
// lock is held, so the lock never stays broken behind a failed holder.
template <class T>
class Slot {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    bool filled() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

struct AppCoreState {
    std::string gateway_url;
    std::string update_manifest_url;
    // The shell's own client for the update commands: no time-outs, no agent of its own.
    net::HttpClient http_client;
    // The same state the gateway's update routes use.
    updater::UpdaterStateHandle updater;
    Slot<stack::LocalStack> stack;
};

}  // namespace ternivaldo::desktop
