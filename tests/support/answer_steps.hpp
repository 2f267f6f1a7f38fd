// Reads an answer's bytes with the relay's answer reader as they would arrive in pieces of
// `step` bytes (0: all at once), keeping what the reader left unused, as the exchange does.
// Shared by the reader's tests and its fuzz target, which compares the pieces with the whole.
#pragma once
#include "core/net/answer_reader.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace ternivaldo::testing {

struct AnswerSteps {
    bool head_done = false;
    unsigned status = 0;
    net::Headers headers;
    std::string body;
    bool ended = false;
    bool kept = false;
    std::string error;          // the reader's, or "no head" / "waits" when the bytes ran out first
    std::size_t left_over = 0;  // bytes after the answer, unread
    std::string broken{};       // a step that used more than it was given, or asked for more at the end

    bool operator==(const AnswerSteps&) const = default;
};

// `eof`: the connection ends after the bytes (the end of a body framed by the close).
inline AnswerSteps read_in_steps(std::string_view raw, std::size_t step, bool head_request = false, bool eof = true) {
    net::AnswerReader reader(head_request);
    AnswerSteps out;
    std::string buffer;
    std::size_t given = 0;
    const auto more = [&] {
        if (given == raw.size()) return false;
        const auto n = step == 0 ? raw.size() - given : std::min(step, raw.size() - given);
        buffer.append(raw.substr(given, n));
        given += n;
        return true;
    };
    more();
    for (;;) {
        const auto head = reader.read_head(buffer);
        if (head.status == net::AnswerReader::Status::failed) {
            out.error = head.error;
            return out;
        }
        if (head.status == net::AnswerReader::Status::done) {
            if (head.used > buffer.size()) out.broken = "the head used more than it was given";
            buffer.erase(0, head.used);
            break;
        }
        if (!more()) {
            out.error = "no head";
            return out;
        }
    }
    out.head_done = true;
    out.status = reader.status();
    out.headers = reader.headers();
    for (;;) {
        const auto piece = reader.read_body(buffer, eof && given == raw.size());
        if (piece.kind == net::AnswerReader::BodyStep::failed) {
            out.error = piece.error;
            return out;
        }
        if (piece.used > buffer.size() || piece.data.size() > piece.used) {
            out.broken = "a body step used more than it was given";
            return out;
        }
        out.body.append(piece.data);
        buffer.erase(0, piece.used);
        if (piece.kind == net::AnswerReader::BodyStep::end) break;
        if (piece.kind == net::AnswerReader::BodyStep::more && !more()) {
            if (eof) out.broken = "more asked for at the connection's end";
            out.error = "waits";
            return out;
        }
    }
    out.ended = true;
    out.kept = reader.keeps_alive();
    out.left_over = buffer.size() + (raw.size() - given);
    return out;
}

}  // namespace ternivaldo::testing
