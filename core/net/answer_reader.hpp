// Reads an HTTP/1.1 answer from the bytes a server sends: its head (interim 1xx answers skipped),
// then its body by the head's framing (chunked, a length, or up to the connection's end), piece
// by piece as views into the caller's bytes, with no copy. It takes what curl takes, so an
// upstream relayed through either reads the same: lines may end in LF alone, a field line without
// a colon is skipped, a folded line continues the field before it, a transfer coding wins over
// a length. No I/O: the caller reads, keeps the bytes not yet used, and feeds them again.
//
//   AnswerReader reader(/*head_request=*/false);
//   auto head = reader.read_head(bytes);     // more / failed / done: status, headers, used
//   ...drop head.used bytes...
//   auto step = reader.read_body(bytes);     // more / piece / end / failed, with used
#pragma once
#include "core/net/http_client.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ternivaldo::net {

class AnswerReader {
public:
    enum class Status { more, done, failed };

    struct HeadStep {
        Status status = Status::more;
        std::size_t used = 0;  // bytes of the head, interim answers included, when done
        std::string_view error{};
    };

    struct BodyStep {
        enum Kind { more, piece, end, failed } kind = more;
        std::string_view data{};  // the piece, a view into the bytes given
        std::size_t used = 0;     // bytes consumed, framing included
        std::string_view error{};
    };

    explicit AnswerReader(bool head_request) : head_request_(head_request) {}

    // Looks for the whole head in `bytes` (everything received and not yet used); a head
    // beyond kAnswerHeadLimit fails. Scans only what is new since the last call.
    HeadStep read_head(std::string_view bytes);
    // After the head: the next piece of the body, or its end. `at_eof` says the connection
    // ended after `bytes`: the end of a body framed by the close, a cut for any other.
    BodyStep read_body(std::string_view bytes, bool at_eof);

    unsigned status() const { return status_; }
    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }
    // The answer allows the connection to carry another request after it, once read whole.
    bool keeps_alive() const { return keep_alive_; }

private:
    enum class Framing { none, length, chunked, close };
    enum class ChunkState { size, data, data_end, trailers };

    bool parse_head(std::string_view head);
    void choose_framing();
    BodyStep read_chunked(std::string_view bytes);

    bool head_request_;
    std::size_t line_start_ = 0;    // where the line being read begins
    std::size_t scanned_ = 0;       // bytes already searched for that line's end
    std::size_t interim_used_ = 0;  // bytes of interim answers before the current head
    unsigned status_ = 0;
    Headers headers_;
    bool keep_alive_ = false;
    Framing framing_ = Framing::none;
    std::uint64_t left_ = 0;  // of the length, or of the current chunk
    ChunkState chunk_ = ChunkState::size;
    std::size_t trailer_bytes_ = 0;
};

}  // namespace ternivaldo::net
