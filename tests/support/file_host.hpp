// A static file host on 127.0.0.1 with a port of the system's choice that answers the way
// `python3 -m http.server` does: HTTP/1.0, a Content-Length, the file's bytes straight from
// the disk, then the connection closed. Large bodies cost the test process no memory.
//
//   FileHost host(tmp / "site");                 // GET /bundle.tgz serves site/bundle.tgz
//   ... host.url() + "/bundle.tgz" ...           // a missing file is a 404
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace ternivaldo::testing {

class FileHost {
public:
    explicit FileHost(std::filesystem::path root);
    ~FileHost();
    FileHost(const FileHost&) = delete;
    FileHost& operator=(const FileHost&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    std::size_t requests() const { return requests_.load(); }

private:
    void serve(int client) const;

    std::filesystem::path root_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::atomic<std::size_t> requests_{0};
    std::jthread acceptor_;
};

// Writes `size` bytes of the seeded pseudo-random stream to `path` in pieces, never holding
// them whole, and gives their SHA-256 as lower-case hex.
std::string write_pseudo_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed);

}  // namespace ternivaldo::testing
