/*
 * Serves the files below a root folder over HTTP from one background thread, and writes large test
 * files along with their hash. The constructor opens the listener before it starts the thread; the
 * thread passes each accepted client to serve, which reads the head, maps the target to a file and
 * streams it, and then closes the connection. The destructor joins the thread before it closes the
 * listener.
 */
#include "tests/support/file_host.hpp"

#include "core/common/hash.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/random_bytes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace ternivaldo::testing {
namespace {

// send may take only part of the bytes, so this loops until none are left. MSG_NOSIGNAL turns a
// client that has gone into an error here instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request head, read up to its blank line (bounded: this host only takes GETs).
std::string read_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

}  // namespace

FileHost::FileHost(std::filesystem::path root) : root_(std::move(root)) {
    const auto listener = listen_on_loopback(64);
    listener_ = listener.fd;
    port_ = listener.port;
    // One connection at a time, as the simple host it plays; the stop token ends the wait.
    acceptor_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_, POLLIN, 0};
            // Waking every 50 ms lets the loop see a stop request while no client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            serve(client);
            ::close(client);
        }
    });
}

FileHost::~FileHost() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
}

std::string FileHost::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FileHost::serve(int client) const {
    const std::string head = read_head(client);
    ++requests_;
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    // For "GET /a.tgz?x=1 HTTP/1.1" the spaces are at 3 and 14, so this takes the 10 characters
    // "/a.tgz?x=1"; the query is cut next.
    std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    target = target.substr(0, target.find('?'));
    // The leading slash is dropped because joining an absolute path would replace root_.
    const int file = target.find("..") == std::string::npos
                         ? ::open((root_ / target.substr(target.starts_with('/') ? 1 : 0)).c_str(), O_RDONLY | O_CLOEXEC)
                         : -1;
    struct stat info {};
    // A directory can be opened read-only too; S_ISREG is what makes it a 404.
    if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (file >= 0) ::close(file);
        send_all(client, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (send_all(client, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n")) {
        off_t offset = 0;
        while (static_cast<std::uint64_t>(offset) < size) {
            // sendfile itself moves offset on by what it sent.
            if (::sendfile(client, file, &offset, size - static_cast<std::uint64_t>(offset)) <= 0) break;
        }
    }
    ::close(file);
}

std::string write_pseudo_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    common::Sha256 hasher;
    constexpr std::uint64_t kPiece = 1u << 20;
    for (std::uint64_t done = 0; done < size; done += kPiece) {
        // Each 1 MiB piece has its own seed: 2.5 MiB with seed 7 is made of 1, 1 and 0.5 MiB from
        // seeds 7, 8 and 9.
        const std::string piece = pseudo_random_bytes(static_cast<std::size_t>(std::min(kPiece, size - done)), seed++);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        hasher.update(piece);
    }
    return hasher.finish_hex();
}

}  // namespace ternivaldo::testing
