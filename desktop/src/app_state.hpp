// The shell's managed state, shared by the commands and the exit routine.
#pragma once
#include "core/common/poisonable_lock.hpp"
#include "core/gateway/gateway.hpp"
#include "core/net/http_client.hpp"
#include "core/stack/local_stack.hpp"
#include "core/updater/state.hpp"

#include <optional>
#include <string>

namespace ternivaldo::desktop {

// A value filled at start and taken out once at exit; a broken lock yields nothing.
template <class T>
class Slot {
public:
    void put(T value) {
        (void)lock_.with([&](std::optional<T>& slot) { slot.emplace(std::move(value)); });
    }
    std::expected<std::optional<T>, LockPoisoned> take() {
        return lock_.with([](std::optional<T>& slot) { return std::exchange(slot, std::nullopt); });
    }

private:
    PoisonableLock<std::optional<T>> lock_;
};

struct AppCoreState {
    std::string gateway_url;
    std::string update_manifest_url;
    // The shell's own client for the update commands: no time-outs, no agent of its own.
    net::HttpClient http_client;
    // The same state the gateway's update routes use.
    updater::UpdaterStateHandle updater;
    Slot<gateway::GatewayHandle> gateway;
    Slot<stack::LocalStack> stack;
};

}  // namespace ternivaldo::desktop
