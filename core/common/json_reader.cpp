/*
 * Implements a pull cursor that parses JSON strictly in one forward pass over a borrowed text.
 * Callers look at the first byte of a value with peek(), then consume it as a scalar, step through
 * it as a container, skip it, or build a whole nlohmann tree from it. These paths share one
 * position, a nesting depth with one flag per open container, and a sticky first fault that turns
 * the calls after it into no-ops. Objects and arrays must be walked until the key or element call
 * gives none, because that call also consumes the closing bracket. An empty or false result can
 * mean a fault as well as a value, so failed() decides.
 */
#include "core/common/json_reader.hpp"
#include "core/common/percent_decode.hpp"
#include "core/common/text.hpp"
#include <algorithm>
#include <charconv>
#include <cmath>

namespace ternivaldo::common {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as a type fault shows it: quoted, with the usual escapes.
std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

// The character a one-letter escape stands for; 0 for a letter that is no escape.
char unescaped(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

std::string number_text(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
        case JsonNumber::Kind::signed_integer: return "integer `" + std::to_string(n.i) + "`";
        case JsonNumber::Kind::floating: break;
    }
    return "floating point `" + format_json_double(n.f) + "`";
}

}  // namespace

std::string JsonError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// For 300 read into an 8-bit unsigned member this gives "invalid value: integer `300`, expected
// u8".
std::string json_detail::out_of_range_text(const JsonNumber& n, std::string_view expected) {
    return "invalid value: " + number_text(n) + ", expected " + std::string(expected);
}

void JsonCursor::fail_at(JsonErrorKind kind, std::string message, std::size_t index) {
    // Callers unwinding after a fault may report again from the same position; keeping the first
    // one preserves the real cause.
    if (error_) return;
    // A fault that counts the peeked byte passes pos_ + 1, which lies one past the end when the
    // text has run out. The clamp keeps the column within the text.
    index = std::min(index, text_.size());
    const std::string_view before = text_.substr(0, index);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? index : index - last_break - 1;
    error_ = JsonError{kind, std::move(message), line, column};
}

// `include_peeked`: the fault is the byte just looked at, so the column counts it.
void JsonCursor::fail_syntax(std::string message, bool include_peeked) {
    fail_at(JsonErrorKind::syntax, std::move(message), include_peeked ? pos_ + 1 : pos_);
}

// The position is wherever the cursor stands, so a misfit found after its value was read is
// reported just behind that value.
void JsonCursor::fail_data(std::string message) { fail_at(JsonErrorKind::data, std::move(message), pos_); }

void JsonCursor::fail_trailing_characters() { fail_syntax("trailing characters", true); }

void JsonCursor::skip_white_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
}

// Classifies by the first byte alone and consumes nothing but white space: "tulip" is announced as
// a boolean and fails only when the literal is read. After a fault the answer is `invalid`, which
// leads callers into a fail call that has no effect.
JsonToken JsonCursor::peek() {
    if (error_) return JsonToken::invalid;
    skip_white_space();
    if (pos_ >= text_.size()) return JsonToken::end;
    switch (text_[pos_]) {
        case '{': return JsonToken::object;
        case '[': return JsonToken::array;
        case '"': return JsonToken::string;
        case 't':
        case 'f': return JsonToken::boolean;
        case 'n': return JsonToken::null;
        default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? JsonToken::number : JsonToken::invalid;
    }
}

// A value of kind `want` starts here; any other start is reported as the fault it is.
bool JsonCursor::value_start(JsonToken want, std::string_view expected) {
    const JsonToken token = peek();
    if (token == want) return true;
    if (!error_) fail_invalid_type(expected);
    return false;
}

// Expects the cursor on the opening bracket. 127 open containers are accepted and the 128th is
// refused, which also bounds the recursion of skip_value and read_any.
bool JsonCursor::enter() {
    if (depth_ >= kMaxDepth) {
        fail_syntax("recursion limit exceeded", true);
        return false;
    }
    ++depth_;
    ++pos_;
    // Each container has its own flag, so finishing a nested one brings back the outer container's
    // state about commas.
    first_stack_.push_back(true);
    return true;
}

// Undoes enter() at the closing bracket; depth_ and first_stack_ must change together or the comma
// checks would use the wrong container's flag.
void JsonCursor::leave() {
    ++pos_;
    --depth_;
    first_stack_.pop_back();
}

bool JsonCursor::begin_object() { return value_start(JsonToken::object, "a map") && enter(); }

bool JsonCursor::begin_array() { return value_start(JsonToken::array, "a sequence") && enter(); }

// Past the separator before the next key, at its opening quote; false at the closing brace
// (consumed) or on a fault.
bool JsonCursor::at_next_key() {
    if (error_) return false;
    skip_white_space();
    if (pos_ >= text_.size()) {
        fail_syntax("EOF while parsing an object");
        return false;
    }
    // Tested before the comma, so "{}" and a brace after a complete member both close the object.
    // A brace that follows a comma gets past this test and is caught below as a trailing comma.
    if (text_[pos_] == '}') {
        leave();
        return false;
    }
    if (!first_stack_.back()) {
        if (text_[pos_] != ',') {
            fail_syntax("expected `,` or `}`", true);
            return false;
        }
        ++pos_;
        skip_white_space();
    }
    // Cleared before the value is read, so the next call on this object demands a comma.
    first_stack_.back() = false;
    if (pos_ >= text_.size()) {
        fail_syntax("EOF while parsing a value", true);
        return false;
    }
    if (text_[pos_] != '"') {
        fail_syntax(text_[pos_] == '}' ? "trailing comma" : "key must be a string", true);
        return false;
    }
    return true;
}

// After a key: the colon before its value.
bool JsonCursor::past_colon() {
    skip_white_space();
    // Each check tests error_ first because the key before it may have failed; that also keeps the
    // index below within the text.
    if (!error_ && pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
    if (!error_ && text_[pos_] != ':') fail_syntax("expected `:`", true);
    if (error_) return false;
    ++pos_;
    return true;
}

std::optional<std::string> JsonCursor::next_key() {
    if (!at_next_key()) return std::nullopt;
    std::string key;
    // A fault in the key is not tested here: past_colon() sees it and returns false, so a partly
    // read key is never handed out.
    read_string_into(&key);
    if (!past_colon()) return std::nullopt;
    return key;
}

std::optional<std::string_view> JsonCursor::next_key_text() {
    if (!at_next_key()) return std::nullopt;
    // The cursor stands on the opening quote here and just past the closing one after the read, so
    // the slice holds both quotes. It is a view into the cursor's text and lives no longer than
    // that text.
    const std::size_t start = pos_;
    read_string_into(nullptr);
    const std::string_view key = text_.substr(start, pos_ - start);
    if (!past_colon()) return std::nullopt;
    return key;
}

// True promises only that an element is due, not that one is there. For "[1," it returns true at
// the end of the text, and the read that follows reports the missing value.
bool JsonCursor::next_element() {
    if (error_) return false;
    skip_white_space();
    if (pos_ >= text_.size()) {
        fail_syntax("EOF while parsing a list");
        return false;
    }
    if (text_[pos_] == ']') {
        leave();
        return false;
    }
    if (!first_stack_.back()) {
        if (text_[pos_] != ',') {
            fail_syntax("expected `,` or `]`", true);
            return false;
        }
        ++pos_;
        skip_white_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            fail_syntax("trailing comma", true);
            return false;
        }
    }
    first_stack_.back() = false;
    return true;
}

// Leaves the cursor after the fourth digit. Digits are folded in from the left, so "00e9" gives
// 0xE9.
bool JsonCursor::read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) {
            fail_syntax("EOF while parsing a string");
            return false;
        }
        const char c = text_[pos_];
        const int digit = hex_digit_value(c);
        if (digit < 0) {
            fail_syntax("invalid escape", true);
            return false;
        }
        out = out * 16 + static_cast<std::uint32_t>(digit);
        ++pos_;
    }
    return true;
}

// Into `out`, or only checked when there is none (a skipped value is never built).
void JsonCursor::read_string_into(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
        const std::size_t run = pos_;
        // Plain ASCII is gathered as one run and appended in a single step; the loop stops at a
        // quote, a backslash, a control byte or the start of a multi-byte character.
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(text_.substr(run, pos_ - run));
        if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c < 0x20) return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string", true);
        if (c >= 0x80) {
            // A length of 0 is taken as malformed UTF-8. Stepping over the whole sequence keeps
            // the run loop from stopping at its continuation bytes.
            const std::size_t length = utf8_sequence_length(text_, pos_);
            if (length == 0) return fail_syntax("invalid unicode code point", true);
            if (out) out->append(text_.substr(pos_, length));
            pos_ += length;
            continue;
        }
        ++pos_;  // the backslash
        if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string");
        const char e = text_[pos_++];
        if (e == 'u') {
            std::uint32_t cp;
            if (!read_escaped_code_point(cp)) return;
            if (out) append_utf8(*out, cp);
            continue;
        }
        const char decoded = unescaped(e);
        // The letter was consumed when it was fetched, so the column already includes it without
        // include_peeked.
        if (decoded == 0) return fail_syntax("invalid escape");
        if (out) out->push_back(decoded);
    }
}

// After "\u": four hex digits, and a second escape for the low half of a surrogate pair.
bool JsonCursor::read_escaped_code_point(std::uint32_t& cp) {
    if (!read_hex4(cp)) return false;
    // A low half cannot come first; accepting it would put a code point into the output that UTF-8
    // does not allow.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail_syntax("lone leading surrogate in hex escape");
        return false;
    }
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    // pos_ never exceeds the text size, so near the end substr gives a shorter view that fails the
    // comparison instead of throwing.
    if (text_.substr(pos_, 2) != "\\u") {
        fail_syntax("unexpected end of hex escape");
        return false;
    }
    pos_ += 2;
    std::uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
        fail_syntax("lone leading surrogate in hex escape");
        return false;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return true;
}

std::string JsonCursor::read_string() {
    std::string out;
    if (value_start(JsonToken::string, "a string")) read_string_into(&out);
    // Drops what was decoded before a fault, so a truncated string cannot pass for a real one.
    if (error_) out.clear();
    return out;
}

// Checks the JSON grammar by hand while collecting the integer value, then picks the narrowest
// fitting kind: unsigned, signed for negatives, floating for the rest. A fault returns a number of
// the default kind holding 0, so callers must check failed().
JsonNumber JsonCursor::read_number() {
    JsonNumber n;
    if (!value_start(JsonToken::number, "a number")) return n;
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto at_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
    auto need_digit = [&] {
        if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
        else if (!is_digit(text_[pos_])) fail_syntax("invalid number", true);
        return !error_;
    };
    if (!need_digit()) return n;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero must stand alone before any point or exponent, so "0.5" passes and "01"
    // fails.
    if (text_[pos_] == '0') {
        ++pos_;
        if (at_digit()) {
            fail_syntax("invalid number", true);
            return n;
        }
    } else {
        while (at_digit()) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, so magnitude never wraps. With 1844674407370955161
            // collected, a next digit 5 still gives the 64-bit maximum, while 6 sets overflow. The
            // remaining digits are still consumed, because the token is later converted as a
            // double.
            if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
            else magnitude = magnitude * 10 + d;
            ++pos_;
        }
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!need_digit()) return n;
        while (at_digit()) ++pos_;
    }
    long exponent = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
        if (!need_digit()) return n;
        while (at_digit()) {
            // The cap keeps a long run of exponent digits from overflowing the variable; the value
            // is used only to tell overflow from underflow, while from_chars reads the exponent
            // from the token itself.
            exponent = std::min(exponent * 10 + (text_[pos_] - '0'), 1'000'000L);
            ++pos_;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (!is_float && !overflow) {
        if (!negative) {
            n.kind = JsonNumber::Kind::unsigned_integer;
            n.u = magnitude;
            return n;
        }
        // "-0" is the float -0.0, as it cannot be told apart from 0 as an integer.
        if (magnitude != 0 && magnitude <= (1ULL << 63)) {
            n.kind = JsonNumber::Kind::signed_integer;
            // The magnitude 2^63 has no positive int64 counterpart, so it is mapped to INT64_MIN
            // directly rather than cast and negated.
            n.i = magnitude == (1ULL << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return n;
        }
    }
    n.kind = JsonNumber::Kind::floating;
    const std::string_view token = text_.substr(start, pos_ - start);
    // Converts the whole token, sign included, independently of the locale. Integers beyond 64
    // bits arrive here too and lose precision rather than fail.
    const auto res = std::from_chars(token.data(), token.data() + token.size(), n.f);
    if (res.ec == std::errc::result_out_of_range) {
        // Tells overflow from underflow by the decimal magnitude of the first non-zero digit.
        std::string_view mantissa = token.substr(negative ? 1 : 0);
        mantissa = mantissa.substr(0, mantissa.find_first_of("eE"));
        const std::size_t point = mantissa.find('.');
        std::string_view whole = mantissa.substr(0, point);
        const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
        whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
        // Counts whole digits after leading zeros, or else minus the zeros right after the point.
        // "1e400" gives 1 + 400, above 0, and is refused; "0.001e-400" gives -2 - 400 and becomes
        // zero with its sign kept.
        const long magnitude10 = !whole.empty() ? static_cast<long>(whole.size())
                                                : -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
        if (magnitude10 + exponent > 0) {
            fail_syntax("number out of range");
            return JsonNumber{};
        }
        n.f = negative ? -0.0 : 0.0;
    }
    return n;
}

// Checks just the letters of the word. In "truex" the literal is accepted, and the stray byte is
// found by the next separator check or by finish().
bool JsonCursor::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) {
            fail_syntax("EOF while parsing a value");
            return false;
        }
        if (text_[pos_] != c) {
            fail_syntax("expected ident", true);
            return false;
        }
        ++pos_;
    }
    return true;
}

bool JsonCursor::read_bool() {
    if (!value_start(JsonToken::boolean, "a boolean")) return false;
    if (text_[pos_] == 't') return expect_literal("true");
    expect_literal("false");
    // False is the result for the literal and for a fault alike; only failed() tells them apart.
    return false;
}

void JsonCursor::read_null() {
    if (value_start(JsonToken::null, "null")) expect_literal("null");
}

// Checks a value as strictly as reading it would, since the same scanning functions run. Strings
// go through without an output buffer.
void JsonCursor::skip_value() {
    switch (peek()) {
        case JsonToken::object:
            if (begin_object())
                while (next_key()) skip_value();
            return;
        case JsonToken::array:
            if (begin_array())
                while (next_element()) skip_value();
            return;
        case JsonToken::string: read_string_into(nullptr); return;
        case JsonToken::number: read_number(); return;
        case JsonToken::boolean: read_bool(); return;
        case JsonToken::null: read_null(); return;
        case JsonToken::end: fail_syntax("EOF while parsing a value"); return;
        case JsonToken::invalid: fail_syntax("expected value", true); return;
    }
}

std::string_view JsonCursor::read_text() {
    // The start has to be taken after this call, or the returned text would begin with the white
    // space that skip_value() passes over.
    peek();  // past the white space before the value
    const std::size_t start = pos_;
    skip_value();
    if (error_) return {};
    return text_.substr(start, pos_ - start);
}

template <class J>
J JsonCursor::read_any() {
    switch (peek()) {
        case JsonToken::object: {
            J object = J::object();
            if (begin_object())
                while (auto key = next_key()) {
                    J value = read_any<J>();
                    if (error_) break;
                    // Assigning through the key lets a repeated one replace the earlier value:
                    // {"a":1,"a":2} ends up with a = 2.
                    object[*key] = std::move(value);
                }
            if (error_) return J();
            return object;
        }
        case JsonToken::array: {
            J array = J::array();
            if (begin_array())
                while (next_element()) {
                    J value = read_any<J>();
                    if (error_) break;
                    array.push_back(std::move(value));
                }
            if (error_) return J();
            return array;
        }
        case JsonToken::string: return J(read_string());
        case JsonToken::number: {
            const JsonNumber n = read_number();
            switch (n.kind) {
                case JsonNumber::Kind::unsigned_integer: return J(n.u);
                case JsonNumber::Kind::signed_integer: return J(n.i);
                case JsonNumber::Kind::floating: return J(n.f);
            }
            return J();
        }
        case JsonToken::boolean: return J(read_bool());
        case JsonToken::null: read_null(); return J();
        case JsonToken::end: fail_syntax("EOF while parsing a value"); return J();
        case JsonToken::invalid: fail_syntax("expected value", true); return J();
    }
    return J();
}

// The template body is visible only in this source, so each JSON type used with read_any needs an
// instantiation here, matching the extern declarations in the header.
template nlohmann::json JsonCursor::read_any<nlohmann::json>();
template nlohmann::ordered_json JsonCursor::read_any<nlohmann::ordered_json>();

// Scalars are read first so that the message can show them: 42 where a string is wanted gives
// "invalid type: integer `42`, expected a string", positioned after the number. Maps and sequences
// are named without being entered, so their position is just before the bracket. If the scalar is
// itself malformed, its syntax fault is recorded first and the type fault is ignored.
void JsonCursor::fail_invalid_type(std::string_view expected) {
    std::string what;
    switch (peek()) {
        case JsonToken::object: what = "map"; break;
        case JsonToken::array: what = "sequence"; break;
        case JsonToken::string: {
            std::string s;
            read_string_into(&s);
            what = "string " + debug_quoted(s);
            break;
        }
        case JsonToken::number: what = number_text(read_number()); break;
        case JsonToken::boolean: what = read_bool() ? "boolean `true`" : "boolean `false`"; break;
        case JsonToken::null:
            read_null();
            what = "null";
            break;
        case JsonToken::end: return fail_syntax("EOF while parsing a value");
        case JsonToken::invalid: return fail_syntax("expected value", true);
    }
    fail_data("invalid type: " + what + ", expected " + std::string(expected));
}

// Without this call, text after a complete value goes unnoticed, since the readers stop at the
// value's last byte.
void JsonCursor::finish() {
    if (error_) return;
    skip_white_space();
    if (pos_ < text_.size()) fail_trailing_characters();
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
    // read_json also runs finish(), so "1 2" is an error here even though its first value reads
    // well.
    return read_json<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text) {
    return read_json<nlohmann::ordered_json>(text);
}

}  // namespace ternivaldo::common
