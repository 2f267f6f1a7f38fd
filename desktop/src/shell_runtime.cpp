/*
 * Starts worker threads on one io_context and joins them again at destruction.
 */
#include "desktop/src/shell_runtime.hpp"

#include "core/common/io_loop.hpp"

namespace ternivaldo::desktop {

ShellRuntime::ShellRuntime(unsigned threads, unsigned connection_loops)
    : work_(io_.get_executor()), loops_(connection_loops) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { common::run_io_context(io_, "core"); });
}

ShellRuntime::~ShellRuntime() {
    work_.reset();
    // Drops work still queued; without it the joins could wait on endless tasks.
    io_.stop();
    for (auto& t : workers_) t.join();
}

}  // namespace ternivaldo::desktop
