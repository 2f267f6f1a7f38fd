/*
 * Parses an HTTP answer step by step, keeping its place between calls. read_head() looks for the
 * blank line that ends a head, parse_head() turns the lines before it into status and fields, and
 * choose_framing() decides from those how read_body() will find the body's end. Chunked bodies go
 * on to read_chunked(), which shares left_ with the plain length case. read_head() must have
 * reported done before read_body() is called, because framing_ starts as none and would read as an
 * empty body.
 */
#include "core/net/answer_reader.hpp"

#include "core/common/text.hpp"
#include "core/net/header_list.hpp"
#include "core/net/transfer.hpp"

#include <algorithm>
#include <charconv>

namespace ternivaldo::net {
namespace {

constexpr std::string_view kCutShort = "answer body cut short";
constexpr std::string_view kBadChunk = "malformed chunk";
// A chunk's size line with its extensions; curl's own bound is of the same order.
constexpr std::size_t kChunkLineLimit = 4096;

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN" and an optional reason: the minor version and the status, or nothing.
bool parse_status_line(std::string_view line, unsigned& minor, unsigned& status) {
    constexpr std::string_view kPrefix = "HTTP/1.";
    // The shortest line accepted is 12 characters, such as "HTTP/1.1 200"; this check also keeps
    // the indexing below in range.
    if (!line.starts_with(kPrefix) || line.size() < kPrefix.size() + 5) return false;
    const char version = line[kPrefix.size()];
    if (!is_digit(version) || line[kPrefix.size() + 1] != ' ') return false;
    const auto code = line.substr(kPrefix.size() + 2, 3);
    if (!std::ranges::all_of(code, is_digit) || code[0] == '0') return false;
    // A fourth digit is refused here: "HTTP/1.1 2000" is malformed, not status 200.
    if (line.size() > kPrefix.size() + 5 && line[kPrefix.size() + 5] != ' ') return false;
    minor = static_cast<unsigned>(version - '0');
    status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    return true;
}

bool has_element(const Headers& headers, std::string_view name, std::string_view element) {
    for (const auto value : find_headers(headers, name)) {
        for (const auto item : list_elements(value)) {
            if (common::equals_ascii_ci(item, element)) return true;
        }
    }
    return false;
}

// The last transfer coding named, over every Transfer-Encoding field.
std::string_view last_coding(const Headers& headers) {
    std::string_view last;
    for (const auto value : find_headers(headers, "transfer-encoding")) {
        for (const auto item : list_elements(value)) {
            // Empty items are passed over, so a trailing comma does not hide the coding before it.
            if (!item.empty()) last = item;
        }
    }
    return last;
}

}  // namespace

// The cursors are offsets into `bytes` that survive between calls, so until done is reported the
// caller must pass the same bytes again with new ones added at the end, dropping nothing from the
// front.
AnswerReader::HeadStep AnswerReader::read_head(std::string_view bytes) {
    for (;;) {
        const auto newline = bytes.find('\n', scanned_);
        // Interim answers count too: endless ones would otherwise hold ever more.
        const auto head_bytes = newline == std::string_view::npos ? bytes.size() : newline + 1;
        if (head_bytes > kAnswerHeadLimit) return {.status = Status::failed, .error = kAnswerHeadTooLarge};
        if (newline == std::string_view::npos) {
            scanned_ = bytes.size();
            return {};
        }
        const auto line_start = std::exchange(line_start_, newline + 1);
        scanned_ = newline + 1;
        if (!without_cr(bytes.substr(line_start, newline - line_start)).empty()) continue;
        if (line_start == interim_used_) {  // a blank line before a status line: left over, skipped
            interim_used_ = scanned_;
            continue;
        }
        // The head runs from the end of the last interim answer up to the blank line. For a
        // 17-byte status line and one 6-byte field, line_start is 23 and, with a CRLF blank line,
        // `used` becomes 25.
        if (!parse_head(bytes.substr(interim_used_, line_start - interim_used_))) {
            return {.status = Status::failed, .error = "malformed answer head"};
        }
        // An interim answer waits for the final one; a 101 is final, since no request asks
        // for an upgrade here.
        if (status_ < 200 && status_ != 101) {
            interim_used_ = scanned_;
            headers_.clear();
            continue;
        }
        choose_framing();
        return {.status = Status::done, .used = scanned_};
    }
}

bool AnswerReader::parse_head(std::string_view head) {
    unsigned minor = 0;
    auto newline = head.find('\n');
    if (!parse_status_line(without_cr(head.substr(0, newline)), minor, status_)) return false;
    headers_.clear();
    while (newline != std::string_view::npos) {
        head.remove_prefix(newline + 1);
        newline = head.find('\n');
        const auto line = without_cr(head.substr(0, newline));
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
            if (headers_.empty()) return false;  // a fold with nothing to continue, as curl refuses it
            // A field "A: b" followed by the line "  c" ends up with the value "b c".
            headers_.back().value.append(" ").append(trim_optional_white_space(line));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers_.push_back({std::string(line.substr(0, colon)), std::string(trim_optional_white_space(line.substr(colon + 1)))});
    }
    // An HTTP/1.0 answer is not kept alive, whatever its Connection field says.
    keep_alive_ = minor >= 1 && !has_element(headers_, "connection", "close");
    return true;
}

void AnswerReader::choose_framing() {
    if (head_request_ || status_ == 204 || status_ == 304 || status_ < 200) {
        framing_ = Framing::none;
        // Only 101 gets here with a status below 200, as read_head() skips the other interim
        // answers.
        if (status_ < 200) keep_alive_ = false;
        return;
    }
    if (find_header(headers_, "transfer-encoding")) {
        // Chunked must be the last coding for the body to mark its own end: "gzip, chunked" is
        // read as chunks, while "chunked, gzip" runs to the connection's close.
        framing_ = common::equals_ascii_ci(last_coding(headers_), "chunked") ? Framing::chunked : Framing::close;
    } else if (const auto framing = answer_framing(headers_); framing.usable && framing.length) {
        framing_ = *framing.length == 0 ? Framing::none : Framing::length;
        left_ = *framing.length;
    } else {
        framing_ = Framing::close;
    }
    if (framing_ == Framing::close) keep_alive_ = false;
}

AnswerReader::BodyStep AnswerReader::read_body(std::string_view bytes, bool at_eof) {
    switch (framing_) {
    case Framing::none:
        return {.kind = BodyStep::end};
    case Framing::length:
        // The end is reported by the call after the last piece, not along with it.
        if (left_ == 0) return {.kind = BodyStep::end};
        if (bytes.empty()) return at_eof ? BodyStep{.kind = BodyStep::failed, .error = kCutShort} : BodyStep{};
        // Bytes past the length are left unconsumed: with 10 left and 14 given, the piece and
        // `used` are both 10.
        bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size())));
        left_ -= bytes.size();
        return {.kind = BodyStep::piece, .data = bytes, .used = bytes.size()};
    case Framing::close:
        if (!bytes.empty()) return {.kind = BodyStep::piece, .data = bytes, .used = bytes.size()};
        return {.kind = at_eof ? BodyStep::end : BodyStep::more};
    case Framing::chunked: {
        auto step = read_chunked(bytes);
        // Data received before the cut is still handed out first; the failure comes once no
        // further piece can be made.
        if (step.kind == BodyStep::more && at_eof) return {.kind = BodyStep::failed, .error = kCutShort};
        return step;
    }
    }
    return {.kind = BodyStep::failed, .error = kBadChunk};
}

// A step of kind more can still have a nonzero `used`, for framing consumed before the bytes ran
// out. The caller must drop those bytes too, because chunk_ has already moved past them.
AnswerReader::BodyStep AnswerReader::read_chunked(std::string_view bytes) {
    std::size_t at = 0;
    const auto failed = BodyStep{.kind = BodyStep::failed, .error = kBadChunk};
    for (;;) {
        const auto rest = bytes.substr(at);
        switch (chunk_) {
        case ChunkState::size: {
            const auto newline = rest.find('\n');
            if (newline == std::string_view::npos) {
                if (rest.size() > kChunkLineLimit) return failed;
                return {.used = at};
            }
            if (newline > kChunkLineLimit) return failed;
            auto line = without_cr(rest.substr(0, newline));
            // Extensions are dropped before the size is read as hexadecimal: "1a;x=y" gives 26.
            line = trim_optional_white_space(line.substr(0, line.find(';')));
            std::uint64_t size = 0;
            const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            // The whole text must be a number that fits 64 bits, so an empty size, "0x10" and an
            // overflowing value all fail.
            if (line.empty() || ec != std::errc{} || end != line.data() + line.size()) return failed;
            at += newline + 1;
            left_ = size;
            // A zero size ends the data, so the data state is entered only with left_ above zero
            // and its pieces are never empty.
            chunk_ = size == 0 ? ChunkState::trailers : ChunkState::data;
            break;
        }
        case ChunkState::data: {
            if (rest.empty()) return {.used = at};
            const auto piece = rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size())));
            left_ -= piece.size();
            if (left_ == 0) chunk_ = ChunkState::data_end;
            return {.kind = BodyStep::piece, .data = piece, .used = at + piece.size()};
        }
        case ChunkState::data_end:
            // A lone CR at the end of the input decides nothing yet, so it stays unconsumed until
            // the next byte shows whether LF follows.
            if (rest.empty() || (rest[0] == '\r' && rest.size() < 2)) return {.used = at};
            if (rest.starts_with("\r\n")) {
                at += 2;
            } else if (rest[0] == '\n') {
                at += 1;
            } else {
                return failed;
            }
            chunk_ = ChunkState::size;
            break;
        case ChunkState::trailers: {
            const auto newline = rest.find('\n');
            if (newline == std::string_view::npos) {
                // The unfinished line is checked against the limit but not added to
                // trailer_bytes_, since the caller will feed it again and it would count twice.
                if (trailer_bytes_ + rest.size() > kAnswerHeadLimit) return failed;
                return {.used = at};
            }
            at += newline + 1;
            trailer_bytes_ += newline + 1;
            if (trailer_bytes_ > kAnswerHeadLimit) return failed;
            if (without_cr(rest.substr(0, newline)).empty()) {
                // Later read_body() calls now report the end again instead of parsing what follows
                // as another chunk. The trailer fields themselves are discarded.
                framing_ = Framing::none;
                return {.kind = BodyStep::end, .used = at};
            }
            break;
        }
        }
    }
}

}  // namespace ternivaldo::net
