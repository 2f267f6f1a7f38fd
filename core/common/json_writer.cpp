/*
 * Walks a nlohmann value recursively and appends compact JSON text to one string that the caller
 * owns. The public writers are thin wrappers over append_value, a template so that one walk serves
 * both json types; it passes strings and object keys to append_string and floats to append_double.
 * append_double is declared ahead of that walk and defined further down, in a later block of the
 * same unnamed namespace. f32_shortest writes nothing itself: it picks the double whose printed
 * form is the float's own short one.
 */
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include <charconv>
#include <cmath>
#include <string_view>

namespace ternivaldo::common {
namespace {

// `run` marks the start of the stretch not yet copied, so bytes that need no escape go out in one
// append rather than one by one.
void append_string(std::string& out, std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Texts from files or peers may hold broken UTF-8; the output must stay valid JSON.
    std::string repaired;
    if (!is_valid_utf8(raw)) repaired = lossy_utf8(raw);
    // `s` may point into `repaired`, which has to live until the last append; valid input is read
    // in place without a copy.
    const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 without this cast and
        // be escaped as control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    // Writes what follows the last escape, which is the whole string when nothing was escaped.
    out.append(s.substr(run));
    out.push_back('"');
}

template <class N>
void append_integer(std::string& out, N value) {
    // The longest 64-bit value takes 20 characters, such as -9223372036854775808, so to_chars
    // cannot run out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_double(std::string& out, double value);

template <class J>
void append_value(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer:
            append_integer(out, v.template get<std::int64_t>());
            return;
        // Read as unsigned, so values above 9223372036854775807 do not turn negative.
        case nlohmann::json::value_t::number_unsigned:
            append_integer(out, v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float: append_double(out, v.template get<double>()); return;
        case nlohmann::json::value_t::string: append_string(out, v.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, key);
                out.push_back(':');
                append_value(out, item);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::binary: {
            // Never produced by our readers; written as the byte values it holds.
            out.push_back('[');
            bool first = true;
            for (auto byte : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out += std::to_string(static_cast<unsigned>(byte));
            }
            out.push_back(']');
            return;
        }
    }
}

}  // namespace

std::string to_json_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

void append_json_text(std::string& out, const nlohmann::json& value) { append_value(out, value); }

std::string to_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

namespace {

// Writes into `out` without temporary strings; the writers call it once per number.
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits, then laid out: plain decimals for magnitudes from 1e-5 up to
    // 1e16, scientific beyond.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const std::string_view exp_text = sci.substr(e_pos + 1);
    int exponent = 0;
    // from_chars accepts a leading "-" but not "+", so the plus sign is stepped over.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    // The sign goes out first, so the layouts below deal with digits only; negative zero comes out
    // as "-0.0".
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[32];
    int length = 0;
    for (char c : mantissa)
        if (c != '.') digits[length++] = c;
    const std::string_view d(digits, static_cast<std::size_t>(length));
    // For 120 the scientific text is "1.2e+02": digits "12", exponent 2, kk 3.
    const int kk = exponent + 1;  // value = 0.digits * 10^kk
    if (length <= kk && kk <= 16) {
        // The digits end at or before the decimal point: "12" with kk 3 gets one zero and becomes
        // "120.0".
        out += d;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and kk 2.
        out += d.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += d.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00012 has digits "12" and kk -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    } else {
        // 1e16 has kk 17 and lands here as "1e16"; kk - 1 restores the exponent, and
        // append_integer adds neither a plus sign nor padding.
        out.push_back(d[0]);
        if (length > 1) {
            out.push_back('.');
            out += d.substr(1);
        }
        out.push_back('e');
        append_integer(out, kk - 1);
    }
}

}  // namespace

std::string format_json_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

// Prints the float's shortest digits and reads them back as a double: 0.8f gives "0.8", then the
// double nearest 0.8, which append_double writes as 0.8 again.
double f32_shortest(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    double wide = 0;
    std::from_chars(buf, res.ptr, wide);
    return wide;
}

}  // namespace ternivaldo::common
