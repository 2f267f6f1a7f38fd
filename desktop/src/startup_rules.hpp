// What the environment asks of start-up: whether and how to start the local stack, and where
// the setup hook sends the window. Values that are not valid UTF-8 count as unset here.
#pragma once
#include "core/common/env.hpp"
#include "desktop/webview/webview.hpp"

#include <optional>
#include <string>

namespace ternivaldo::desktop {

struct StackRequest {
    std::string root;
    std::string web_mode;
};

// Only TERNIVALDO_AUTO_START_STACK exactly "1" with TERNIVALDO_RUNTIME_ROOT set starts the
// stack; TERNIVALDO_WEB_MODE is taken as it is (even blank), "start" when unset.
std::optional<StackRequest> stack_request(const EnvLookup& env);

// The setup hook: with TERNIVALDO_STATIC_WEB_DIR set to anything, even a blank value, window
// "main" goes to the gateway. Every failure on the way is ignored.
void setup_main_window(webview::App& app, const std::string& gateway_url, const EnvLookup& env);

}  // namespace ternivaldo::desktop
