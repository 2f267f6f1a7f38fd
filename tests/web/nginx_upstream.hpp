// A real nginx serving a folder, for one test. nginx cannot report a port it chose, so the
// test binds the listening socket on port 0 and hands it over the way nginx inherits
// sockets across its own upgrades (the NGINX environment variable).
#pragma once
#include <filesystem>
#include <string>

#include "core/platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ternivaldo::testing {

class NginxUpstream {
public:
    // `extra` goes into the server block (locations, headers).
    explicit NginxUpstream(const std::filesystem::path& root, std::string_view extra = {});
    ~NginxUpstream();
    NginxUpstream(const NginxUpstream&) = delete;
    NginxUpstream& operator=(const NginxUpstream&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    TempDir prefix_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::optional<platform::ChildProcess> child_;
};

}  // namespace ternivaldo::testing
