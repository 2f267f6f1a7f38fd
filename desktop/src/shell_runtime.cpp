#include "desktop/src/shell_runtime.hpp"

namespace ternivaldo::desktop {

ShellRuntime::ShellRuntime(unsigned threads, unsigned connection_loops)
    : work_(io_.get_executor()), loops_(connection_loops) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

ShellRuntime::~ShellRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
}

}  // namespace ternivaldo::desktop
