#include "tests/web/nginx_upstream.hpp"

#include "tests/support/ports.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ternivaldo::testing {
NginxUpstream::NginxUpstream(const std::filesystem::path& root, std::string_view extra) {
    const auto listener = listen_on_loopback(512);  // nginx takes it over (see spawn below)
    listen_fd_ = listener.fd;
    port_ = listener.port;
    const auto p = prefix_.path().string();
    prefix_.write("conf/nginx.conf",
                  // Only a master process takes over inherited sockets; its worker keeps our
                  // user so it can read the test's private folders.
                  std::string(::geteuid() == 0 ? "user root;\n" : "") +
                  "daemon off;\nworker_processes 1;\n"
                  "error_log " + p + "/error.log warn;\npid " + p + "/nginx.pid;\n"
                  "events { worker_connections 512; }\n"
                  "http {\n  access_log off;\n  include /etc/nginx/mime.types;\n"
                  "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p + "/proxy;\n"
                  "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
                  "  scgi_temp_path " + p + "/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                  "    root " + root.string() + ";\n" + std::string(extra) + "\n  }\n}\n");
    auto child = platform::ChildProcess::spawn({
        .program = "nginx",
        .args = {"-p", p, "-c", p + "/conf/nginx.conf"},
        .env = {{"NGINX", std::to_string(listen_fd_) + ";"}},
        .inherit_fds = {listen_fd_},
    });
    if (!child) throw std::runtime_error("cannot start nginx: " + child.error().message());
    child_.emplace(std::move(*child));
}

NginxUpstream::~NginxUpstream() {
    // SIGTERM lets the master stop its worker; a killed master would leave the worker behind.
    ::kill(child_->pid(), SIGTERM);
    // A failed wait or a child still running after ten seconds ends in kill(), so a stuck nginx
    // cannot hang the test run.
    if (auto ended = child_->wait(std::chrono::seconds(10)); !ended || !*ended) child_->kill();
    child_.reset();
    ::close(listen_fd_);
}

}  // namespace ternivaldo::testing
