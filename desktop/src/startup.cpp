/*
 * Brings the process up on the calling thread in a fixed order: runtime, gateway, shared state,
 * optional stack, application, whose event loop then takes over the thread. A fault before
 * running_services is set only prints and exits with 101; a later one first stops the stack and
 * the gateway. Both the exit path and the application's commands work on the one AppCoreState made
 * here, so the gateway handle and the stack put into it can be found by whichever exit comes
 * first.
 */
#include "desktop/src/startup.hpp"

#include "core/common/env.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/gateway.hpp"
#include "desktop/appconfig/product_context.hpp"
#include "desktop/appconfig/embedded_assets.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/exit_routine.hpp"
#include "desktop/src/shell_commands.hpp"
#include "desktop/src/startup_rules.hpp"
#include "desktop/webview/gtk/gtk_application.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace ternivaldo::desktop {
namespace {

// The failure message in build_context_on_thread spells this size out as 8MiB, so the two change
// together.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kFatalExit = 101;

// The services a fatal exit must end first, once they run: the stack before the gateway, as
// at every other exit.
struct RunningServices {
    std::shared_ptr<ShellRuntime> runtime;
    std::shared_ptr<AppCoreState> state;
};
// Empty until run() has both a gateway and a state; while it is empty, fatal_exit has nothing to
// stop.
std::optional<RunningServices> running_services;

[[noreturn]] void fatal_exit() {
    std::fflush(stderr);
    if (running_services) shutdown_local_services(*running_services->runtime, *running_services->state);
    // _Exit skips static destructors and atexit handlers, so running_services is not torn down
    // while worker threads may still be using it.
    std::_Exit(kFatalExit);
}

[[noreturn]] void fatal(std::string_view message, std::string_view cause) {
    // A string_view need not end in a null byte, so each text is printed with its length as the
    // precision.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(cause.size()), cause.data());
    fatal_exit();
}

void start_stack_if_asked(AppCoreState& state, const EnvLookup& env) {
    auto request = stack_request(env);
    if (!request) return;
    // A stack that cannot start is not reported; the window opens all the same.
    if (auto stack = stack::start_local_stack(request->root, request->web_mode, env))
        state.stack.put(std::move(*stack));
}

// Asio opens sockets without close-on-exec, and neither the stack's child nor WebKit's helper
// processes close what they inherit: they would hold the gateway's port past our exit.
void close_descriptors_on_exec() {
    std::error_code ec;
    // Passing ec makes a directory that cannot be opened an empty range instead of an exception;
    // the descriptors then stay as they are.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        // Children keep the standard streams 0 to 2. The entries are numbers, so atoi gives the
        // descriptor itself.
        if (fd <= STDERR_FILENO) continue;
        // F_GETFD gives -1 for a descriptor closed since it was listed, and that one is skipped.
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Lives in the frame of build_context_on_thread and is lent to the thread by pointer, which holds
// because the join comes before that frame ends. An empty context after the join means creation
// failed.
struct ContextJob {
    std::shared_ptr<const webview::EmbeddedAssets> assets;
    std::optional<webview::AppContext> context;
};

// The builder's records are large; it runs on its own thread with a big stack.
webview::AppContext build_context_on_thread(std::shared_ptr<const webview::EmbeddedAssets> assets) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<ContextJob*>(arg);
            // An exception leaving the thread's start function would end the process through
            // std::terminate, with the services still running. Here it only leaves the context
            // empty, and the joining thread takes the fatal exit.
            try {
                j->context = appconfig::create_app_context(j->assets, appconfig::embedded_icon());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "thread 'gen-app-context' failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "thread 'gen-app-context' failed\n");
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not set errno, so rc is what strerror gets.
    if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
    // The name has exactly 15 characters, the most Linux accepts. It is set before the join, after
    // which the handle is no longer valid.
    pthread_setname_np(thread, "gen-app-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("the generated application context failed during creation\n", stderr);
        fatal_exit();
    }
    return std::move(*job.context);
}

}  // namespace

void run() {
    common::set_thread_role(common::ThreadRole::window);
    // Before anything that must be ended at exit: a signal from now on runs the exit routine.
    webview::gtk::catch_exit_signals();
    const EnvLookup env = text_env(process_env);

    std::shared_ptr<ShellRuntime> runtime;
    try {
        runtime = std::make_shared<ShellRuntime>();
    } catch (const std::exception& e) {
        fatal("failed to build the shell's async runtime", e.what());
    }

    auto config = gateway::CoreConfig::from_env();
    // Copied now because config is moved into start_gateway below.
    auto manifest_url = config.update_manifest_url;

    gateway::StartOptions options;
    options.connection_loops = runtime->connection_loops();
    options.accept_loop = &runtime->accept_loop();
    auto handle = gateway::start_gateway(std::move(config), runtime->context(), std::move(options));
    if (!handle) fatal("failed to start ternivaldo-core local gateway", handle.error());

    // Building the state creates the shell's HTTP client.
    std::shared_ptr<AppCoreState> state;
    try {
        state = std::make_shared<AppCoreState>();
    } catch (const std::exception& e) {
        fatal("failed to create the shell's HTTP client", e.what());
    }
    state->update_manifest_url = std::move(manifest_url);
    // The address and the updater are read from the handle before the next lines move it into the
    // state.
    state->gateway_url = handle->gateway_url();
    state->updater = handle->updater();
    state->gateway.put(std::move(*handle));
    running_services = RunningServices{runtime, state};

    close_descriptors_on_exec();
    // Comes after running_services is set, so that a later fatal exit also stops the stack, and
    // after the descriptors are marked, so that its child does not inherit them.
    start_stack_if_asked(*state, env);

    webview::AppDefinition definition{
        .commands = dispatch_shell_command,
        .setup = [url = state->gateway_url, env](webview::App& app) { setup_main_window(app, url, env); },
        .manage = {[state](webview::App& app) { app.manage(state); }},
    };
    auto context = build_context_on_thread(appconfig::embedded_assets());
    auto app = webview::gtk::build_application(std::move(context), std::move(definition));
    if (!app) fatal("error while building the application", app.error());
    (*app)->run(RunEventHandler(runtime));
    // Reaching this line would be undefined behaviour: the application's run must end the process
    // itself.
    std::unreachable();
}

}  // namespace ternivaldo::desktop
