// The node `ws` echo server of ws_upstream.js, started for one test on a free port.
#pragma once
#include <chrono>
#include <string>

#include "core/platform/process.hpp"

namespace ternivaldo::testing {

class NodeWsUpstream {
public:
    NodeWsUpstream();
    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The next line the server reports that begins with `prefix`; empty when none comes in time.
    std::string wait_line(std::string_view prefix,
                          std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    platform::ChildProcess child_;
    std::string pending_;
    unsigned short port_ = 0;
};

}  // namespace ternivaldo::testing
