#include "desktop/src/exit_routine.hpp"

namespace ternivaldo::desktop {

void shutdown_local_services(ShellRuntime& runtime, AppCoreState& state) {
    // A broken slot skips only its own step.
    if (auto stack = state.stack.take(); stack && *stack) {
        // The stop owns the handle and drops it when done; its result does not matter here.
        runtime.block_on([](stack::LocalStack s, boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
            (void)co_await s.stop(ex, kStackGrace);
        }(std::move(**stack), runtime.executor()));
    }
    auto gateway = state.gateway.take();
    if (!gateway || !*gateway) return;
    // Past the limit the unfinished stop is abandoned and the process goes on to end.
    (void)(*gateway)->shutdown(kGatewayStopLimit);
}

void RunEventHandler::operator()(webview::App& app, webview::RunEvent event) {
    if (event != webview::RunEvent::ExitRequested && event != webview::RunEvent::Exit) return;
    if (once_->exchange(true)) return;
    shutdown_local_services(*runtime_, app.state<AppCoreState>());
}

}  // namespace ternivaldo::desktop
