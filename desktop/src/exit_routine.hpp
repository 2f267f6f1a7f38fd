// Exit: at the first exit-requested or exit event, stop the local stack (5 s grace) and then
// the gateway (3 s), once, on the event-loop thread.
#pragma once
#include "desktop/src/app_state.hpp"
#include "desktop/src/shell_runtime.hpp"
#include "desktop/webview/webview.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace ternivaldo::desktop {

inline constexpr std::chrono::milliseconds kStackGrace{5000};
inline constexpr std::chrono::milliseconds kGatewayStopLimit{3000};

void shutdown_local_services(ShellRuntime& runtime, AppCoreState& state);

// Owns the shell runtime and the once flag; never vetoes the exit.
class RunEventHandler {
public:
    explicit RunEventHandler(std::shared_ptr<ShellRuntime> runtime) : runtime_(std::move(runtime)) {}
    void operator()(webview::App& app, webview::RunEvent event);
    bool exited() const { return once_->load(); }

private:
    std::shared_ptr<ShellRuntime> runtime_;
    // Shared so the handler can be copied into the framework's callback.
    std::shared_ptr<std::atomic<bool>> once_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ternivaldo::desktop
