// What an upstream sends, read by the relay's answer reader wherever the bytes are cut. Each
// input is a step byte (the size of the pieces the bytes arrive in, 0 for all at once), a byte
// whose lowest bit says the request was a HEAD, and the bytes. The reading in pieces must come
// to what the reading of the whole comes to (status, fields, body, end or error, keeping the
// connection), no step may use more than it was given, and the body is never larger than the
// bytes.
#include "core/net/answer_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using ternivaldo::net::AnswerReader;

struct Outcome {
    bool head = false;
    unsigned status = 0;
    ternivaldo::net::Headers headers;
    std::string body;
    bool ended = false;
    bool kept = false;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "answer reader: %s\n", what);
    std::abort();
}

Outcome read(std::string_view bytes, std::size_t step, bool head_request) {
    AnswerReader reader(head_request);
    Outcome out;
    std::string buffer;
    std::size_t given = 0;
    const auto more = [&] {
        if (given == bytes.size()) return false;
        const auto n = step == 0 ? bytes.size() - given : std::min(step, bytes.size() - given);
        buffer.append(bytes.substr(given, n));
        given += n;
        return true;
    };
    more();
    for (;;) {
        const auto head = reader.read_head(buffer);
        if (head.status == AnswerReader::Status::failed) {
            out.error = head.error;
            return out;
        }
        if (head.status == AnswerReader::Status::done) {
            check(head.used <= buffer.size(), "head used more than given");
            buffer.erase(0, head.used);
            break;
        }
        if (!more()) return out;
    }
    out.head = true;
    out.status = reader.status();
    out.headers = reader.headers();
    for (;;) {
        const auto piece = reader.read_body(buffer, given == bytes.size());
        if (piece.kind == AnswerReader::BodyStep::failed) {
            out.error = piece.error;
            return out;
        }
        check(piece.used <= buffer.size(), "body step used more than given");
        check(piece.data.size() <= piece.used, "a piece larger than what it used");
        out.body.append(piece.data);
        buffer.erase(0, piece.used);
        if (piece.kind == AnswerReader::BodyStep::end) break;
        if (piece.kind == AnswerReader::BodyStep::more && !more()) {
            check(false, "more asked for at the connection's end");
        }
    }
    out.ended = true;
    out.kept = reader.keeps_alive();
    check(out.body.size() <= bytes.size(), "a body larger than the bytes");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = data[0];
    const bool head_request = (data[1] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto whole = read(bytes, 0, head_request);
    if (step != 0) check(read(bytes, step, head_request) == whole, "pieces read otherwise than the whole");
    return 0;
}
