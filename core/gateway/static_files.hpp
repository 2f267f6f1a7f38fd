// The static web folder: which file a request path names (never anything outside the
// folder), and the answer for it with content type, validators, ranges and folder redirects.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

namespace ternivaldo::gateway {

// The request path (as received, percent-encoded) as a path relative to the folder, or
// nothing when it could leave the folder or name something no folder may hold.
std::optional<std::filesystem::path> safe_relative_path(std::string_view request_path);

std::string_view mime_type(const std::filesystem::path& file);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the one form we write.
std::string http_date(std::chrono::system_clock::time_point t);
// Also reads the two obsolete forms HTTP/1.1 still asks servers to accept.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// A single "bytes=" range within a file of `size` bytes. Nothing when the header asks for
// no usable single range (the whole file is sent); `unsatisfiable` for 416.
struct RangeRequest {
    std::optional<ByteRange> range;
    bool unsatisfiable = false;
};
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// An answer of the static service: status, headers and the file slice to send, if any.
struct StaticAnswer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    boost::beast::http::fields headers;
    boost::beast::file file;  // open when there is a body to send
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool send_body = true;  // false for HEAD and bodiless statuses
};

struct StaticRequest {
    boost::beast::http::verb method;
    std::string_view target;  // origin form: the path and query as received
    const boost::beast::http::fields& headers;
};

// The folder answered from, opened once as a path (O_PATH) so that a request opens and closes
// only its file: the descriptor is shared by every loop and closed with its last owner, so a
// request that still holds it never passes a closed or reused number. A folder renamed away
// stays this descriptor's folder; the path serves the canonical check of symlinks.
class OpenFolder {
public:
    // Null when the path's metadata cannot be read (missing, or a component unreadable). A path
    // that is a file opens too, and answers as a folder without files would. Blocking.
    static std::shared_ptr<const OpenFolder> open(const std::filesystem::path& path);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return descriptor_; }
    // Whether `other` names the same folder (device and inode) as this one.
    bool same_as(const OpenFolder& other) const { return device_ == other.device_ && inode_ == other.inode_; }

private:
    OpenFolder(std::filesystem::path path, int descriptor, std::uint64_t device, std::uint64_t inode);

    std::filesystem::path path_;
    int descriptor_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

// Answers from `root`: a folder's index.html, a 307 for a folder without its final "/",
// 304/206/416 from the validators and Range, and for a path that names no servable file the
// root's index.html with 404 (empty when there is none). Other methods than GET/HEAD: 405.
StaticAnswer answer_static(const OpenFolder& root, const StaticRequest& request);

// Files are sent in pieces of this size.
inline constexpr std::size_t kStaticChunkSize = 65536;

}  // namespace ternivaldo::gateway
