// The strict JSON reader. Texts are read in one pass by a pull cursor; records are read by a
// field table (RecordSpec) with the semantics JSON request bodies, the catalog, the manifest
// and the stored template columns all share: exact keys, unknown keys skipped with their
// values, "duplicate field `x`" (aliases count as one field), "missing field `x`", strict value
// types, the array-of-field-values form, a nesting limit of 127, only white space after the
// value. Every fault carries the line and column where reading stopped, and says whether the
// text itself was broken (syntax) or only did not fit the record (data). A lenient record reads
// the few members a road keeps of a peer's answer, passing over what does not fit.
#pragma once
#include "core/common/json_writer.hpp"
#include <nlohmann/json.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ternivaldo::common {

enum class JsonErrorKind {
    syntax,  // the text is not one well-formed JSON value (includes a truncated text)
    data,    // well-formed, but the value does not fit what was asked for
};

struct JsonError {
    JsonErrorKind kind = JsonErrorKind::syntax;
    std::string message;     // e.g. "missing field `capability`"
    std::size_t line = 0;    // 1-based; 0 when the value was not read from a text
    std::size_t column = 0;  // bytes consumed on that line when reading stopped

    bool is_syntax() const { return kind == JsonErrorKind::syntax; }
    bool is_data() const { return kind == JsonErrorKind::data; }
    // The message with its position: "missing field `x` at line 1 column 2".
    std::string text() const;
};

// What the next value in a text starts as.
enum class JsonToken { object, array, string, number, boolean, null, end, invalid };

struct JsonNumber {
    enum class Kind { unsigned_integer, signed_integer, floating } kind = Kind::unsigned_integer;
    std::uint64_t u = 0;  // kind unsigned_integer
    std::int64_t i = 0;   // kind signed_integer (always negative)
    double f = 0;         // kind floating (also integers too large for 64 bits)
};

// A pull reader over one text. The first fault sticks: every later call does nothing and
// returns an empty value, so callers check failed() only where they would branch anyway.
class JsonCursor {
public:
    static constexpr int kMaxDepth = 127;

    explicit JsonCursor(std::string_view text) : text_(text) {}

    JsonToken peek();
    bool failed() const { return error_.has_value(); }
    const JsonError& error() const { return *error_; }
    JsonError take_error() { return std::move(*error_); }

    // Objects: begin_object(), then next_key() until it gives none (the closing brace).
    bool begin_object();
    std::optional<std::string> next_key();
    // As next_key, but the key as it stands in the text, quotes and escapes included.
    std::optional<std::string_view> next_key_text();
    // Arrays: begin_array(), then next_element() before each element until it gives false.
    bool begin_array();
    bool next_element();

    std::string read_string();
    JsonNumber read_number();
    bool read_bool();
    void read_null();
    template <class J>
    J read_any();
    void skip_value();
    // Skips the next value and gives its text as it stands (empty on a fault): a value handed
    // on is checked, never built.
    std::string_view read_text();

    // Consumes the next value and records "invalid type: <what it was>, expected <expected>".
    void fail_invalid_type(std::string_view expected);
    void fail_data(std::string message);
    void fail_trailing_characters();
    // After the top value: only white space may follow.
    void finish();

private:
    void fail_syntax(std::string message, bool include_peeked = false);
    void fail_at(JsonErrorKind kind, std::string message, std::size_t index);
    void skip_white_space();
    bool value_start(JsonToken want, std::string_view expected);
    bool enter();
    void leave();
    bool expect_literal(std::string_view word);
    bool at_next_key();
    bool past_colon();
    void read_string_into(std::string* out);
    bool read_escaped_code_point(std::uint32_t& cp);
    bool read_hex4(std::uint32_t& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<bool> first_stack_;  // per open container: no element read yet
    std::optional<JsonError> error_;
};

extern template nlohmann::json JsonCursor::read_any<nlohmann::json>();
extern template nlohmann::ordered_json JsonCursor::read_any<nlohmann::ordered_json>();

// A whole text as a free value (keys sorted) or as a value keeping its key order. A key given
// twice in one object keeps its last value.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);
std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text);

template <class T>
class RecordSpec;

namespace json_detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
inline constexpr bool kIsRaw =
    std::is_same_v<M, nlohmann::json> || std::is_same_v<M, nlohmann::ordered_json>;

template <class M>
concept Integer = std::integral<M> && !std::same_as<M, bool>;

// "u64", "i32", ...: the expected form that range and type faults name.
template <Integer M>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<M>) {
        switch (sizeof(M)) {
            case 1: return "i8";
            case 2: return "i16";
            case 4: return "i32";
            default: return "i64";
        }
    } else {
        switch (sizeof(M)) {
            case 1: return "u8";
            case 2: return "u16";
            case 4: return "u32";
            default: return "u64";
        }
    }
}

std::string out_of_range_text(const JsonNumber& n, std::string_view expected);

// Reads one value of member type M. The primary template is a nested record, read by its
// field table; the specialisations are the value types.
template <class M>
struct Reader {
    static void read(JsonCursor& c, M& out, const RecordSpec<M>& spec) { spec.read(c, out); }
};

template <>
struct Reader<bool> {
    static void read(JsonCursor& c, bool& out) {
        if (c.peek() == JsonToken::boolean) out = c.read_bool();
        else c.fail_invalid_type("a boolean");
    }
};

template <>
struct Reader<std::string> {
    static void read(JsonCursor& c, std::string& out) {
        if (c.peek() == JsonToken::string) out = c.read_string();
        else c.fail_invalid_type("a string");
    }
};

template <Integer M>
struct Reader<M> {
    static void read(JsonCursor& c, M& out) {
        constexpr std::string_view name = integer_name<M>();
        if (c.peek() != JsonToken::number) return c.fail_invalid_type(name);
        const JsonNumber n = c.read_number();
        if (c.failed()) return;
        switch (n.kind) {
            case JsonNumber::Kind::unsigned_integer:
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
                    return c.fail_data(out_of_range_text(n, name));
                out = static_cast<M>(n.u);
                return;
            case JsonNumber::Kind::signed_integer:
                if (!std::is_signed_v<M> || n.i < static_cast<std::int64_t>(std::numeric_limits<M>::min()))
                    return c.fail_data(out_of_range_text(n, name));
                out = static_cast<M>(n.i);
                return;
            case JsonNumber::Kind::floating:
                return c.fail_data("invalid type: floating point `" + format_json_double(n.f) + "`, expected " +
                                   std::string(name));
        }
    }
};

// IEEE narrowing, round to nearest with ties to even: only a double at or beyond the midpoint
// between the largest float and 2^128 becomes an infinity (a cast there would be undefined);
// everything nearer rounds to a finite float, the largest one included.
inline float narrow_to_float(double value) {
    constexpr double kOverflowMidpoint = 0x1.ffffffp127;
    if (value >= kOverflowMidpoint) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflowMidpoint) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

template <std::floating_point M>
struct Reader<M> {
    static void read(JsonCursor& c, M& out) {
        if (c.peek() != JsonToken::number) return c.fail_invalid_type(sizeof(M) == 4 ? "f32" : "f64");
        const JsonNumber n = c.read_number();
        switch (n.kind) {
            case JsonNumber::Kind::unsigned_integer: out = static_cast<M>(n.u); break;
            case JsonNumber::Kind::signed_integer: out = static_cast<M>(n.i); break;
            case JsonNumber::Kind::floating:
                if constexpr (std::is_same_v<M, float>) out = narrow_to_float(n.f);
                else out = static_cast<M>(n.f);
                break;
        }
    }
};

template <class J>
    requires kIsRaw<J>
struct Reader<J> {
    static void read(JsonCursor& c, J& out) { out = c.read_any<J>(); }
};

// Null reads as absent; anything else as the inner type.
template <class M>
struct Reader<std::optional<M>> {
    template <class... Sub>
    static void read(JsonCursor& c, std::optional<M>& out, const Sub&... sub) {
        if (c.peek() == JsonToken::null) {
            c.read_null();
            out.reset();
            return;
        }
        M value{};
        Reader<M>::read(c, value, sub...);
        if (!c.failed()) out = std::move(value);
    }
};

template <class M>
struct Reader<std::vector<M>> {
    template <class... Sub>
    static void read(JsonCursor& c, std::vector<M>& out, const Sub&... sub) {
        if (c.peek() != JsonToken::array) return c.fail_invalid_type("a sequence");
        out.clear();
        c.begin_array();
        while (c.next_element()) {
            M value{};
            Reader<M>::read(c, value, sub...);
            if (c.failed()) return;
            out.push_back(std::move(value));
        }
    }
};

// The record a member's value type finally holds (through optional and vector), if any.
template <class M>
struct InnerRecord {
    using type = M;
};
template <class M>
struct InnerRecord<std::optional<M>> {
    using type = typename InnerRecord<M>::type;
};
template <class M>
struct InnerRecord<std::vector<M>> {
    using type = typename InnerRecord<M>::type;
};

// Whether a value that starts as `token` can be read as an M (a lenient record skips a member
// that cannot). Ranges of numbers and the fields of nested records are not looked at here.
template <class M>
struct Accepts {
    static bool token(JsonToken t, const RecordSpec<M>& spec) { return spec.accepts(t); }
};
template <>
struct Accepts<bool> {
    static bool token(JsonToken t) { return t == JsonToken::boolean; }
};
template <>
struct Accepts<std::string> {
    static bool token(JsonToken t) { return t == JsonToken::string; }
};
template <class M>
    requires std::is_arithmetic_v<M> && (!std::is_same_v<M, bool>)
struct Accepts<M> {
    static bool token(JsonToken t) { return t == JsonToken::number; }
};
template <class J>
    requires kIsRaw<J>
struct Accepts<J> {
    static bool token(JsonToken) { return true; }
};
template <class M>
struct Accepts<std::optional<M>> {
    template <class... Sub>
    static bool token(JsonToken t, const Sub&... sub) {
        return t == JsonToken::null || Accepts<M>::token(t, sub...);
    }
};
template <class M>
struct Accepts<std::vector<M>> {
    template <class... Sub>
    static bool token(JsonToken t, const Sub&...) {
        return t == JsonToken::array;
    }
};

}  // namespace json_detail

// A record's field table:
//   const RecordSpec<Payload> kPayload{"Payload", {
//       field("capability", &Payload::capability),                    // plain member: required
//       field("executionMode", &Payload::mode).aliases({"securityMode"}).default_to("local-only"),
//       field("traceId", &Payload::trace_id),                         // std::optional: null or absent
//       field("input", &Payload::input).raw(),                        // any JSON, null when absent
//       field("limits", &Payload::limits, kLimits),                   // nested record(s)
//   }};
//   auto body = read_json_record(text, kPayload);                    // std::expected<Payload, JsonError>
// In the array form, values map to fields in table order; only a run of defaulted fields (and
// raw ones) at the end may be left out.

// One row of a field table, type-erased so that a table can hold members of every type.
template <class T>
struct Field {
    std::string name;
    std::vector<std::string> aliases;
    bool required = false;
    bool defaulted = false;  // may be left out, also at the end of the array form
    std::function<void(JsonCursor&, T&)> read;
    std::function<bool(JsonToken)> accepts;  // the value's first token fits the member
    std::function<void(T&)> absent;  // what a missing key leaves in the member
};

// The builder that field() returns; it converts to the table's Field<T>.
template <class T, class M>
class FieldBuilder {
public:
    FieldBuilder(std::string_view name, M T::*member, std::function<void(JsonCursor&, M&)> reader,
                 std::function<bool(JsonToken)> accepts)
        : member_(member), reader_(std::move(reader)) {
        field_.name = name;
        field_.accepts = std::move(accepts);
        if constexpr (json_detail::IsOptional<M>::value || json_detail::kIsRaw<M>) {
            // Absent optional members are empty; absent raw values are null.
            field_.defaulted = !json_detail::IsOptional<M>::value;
            field_.absent = [member](T& out) { out.*member = M{}; };
        } else {
            field_.required = true;
        }
    }

    // A key that must be present (null still reads as absent for an optional member).
    FieldBuilder&& required() && {
        field_.required = true;
        field_.defaulted = false;
        return std::move(*this);
    }
    FieldBuilder&& aliases(std::initializer_list<std::string_view> names) && {
        for (auto n : names) field_.aliases.emplace_back(n);
        return std::move(*this);
    }
    // The value a missing key stands for (M{} when none is given). Null is still a type fault
    // unless M is optional.
    template <class V = M>
    FieldBuilder&& default_to(V&& value = M{}) && {
        field_.required = false;
        field_.defaulted = true;
        field_.absent = [member = member_, v = M(std::forward<V>(value))](T& out) { out.*member = v; };
        return std::move(*this);
    }
    // Any JSON value, kept as it stands (null when the key is missing).
    FieldBuilder&& raw() && {
        static_assert(json_detail::kIsRaw<M>, "raw() needs an nlohmann::json member");
        return std::move(*this);
    }

    operator Field<T>() && {
        field_.read = [member = member_, reader = std::move(reader_)](JsonCursor& c, T& out) {
            reader(c, out.*member);
        };
        return std::move(field_);
    }

private:
    M T::*member_;
    std::function<void(JsonCursor&, M&)> reader_;
    Field<T> field_;
};

// A field of a value type: bool, integers, floats, string, nlohmann::json, and optionals and
// vectors of those.
template <class T, class M>
FieldBuilder<T, M> field(std::string_view name, M T::*member) {
    return FieldBuilder<T, M>(
        name, member, [](JsonCursor& c, M& out) { json_detail::Reader<M>::read(c, out); },
        [](JsonToken t) { return json_detail::Accepts<M>::token(t); });
}

// A field holding a nested record (or an optional or vector of them), read by `spec`, which
// is held by address: declare it with static storage.
template <class T, class M, class R = typename json_detail::InnerRecord<M>::type>
FieldBuilder<T, M> field(std::string_view name, M T::*member, const RecordSpec<R>& spec) {
    return FieldBuilder<T, M>(
        name, member, [spec = &spec](JsonCursor& c, M& out) { json_detail::Reader<M>::read(c, out, *spec); },
        [spec = &spec](JsonToken t) { return json_detail::Accepts<M>::token(t, *spec); });
}

// A field read by a reader of its own, for values with more than one accepted form. The reader
// consumes exactly one value, reporting a misfit with c.fail_invalid_type(...) or c.fail_data(...)
// (in a lenient record, by leaving the member absent).
template <class T, class M, class F>
    requires std::invocable<F&, JsonCursor&, M&>
FieldBuilder<T, M> field(std::string_view name, M T::*member, F reader) {
    return FieldBuilder<T, M>(name, member, std::function<void(JsonCursor&, M&)>(std::move(reader)),
                              [](JsonToken) { return true; });
}

// A reader for a member that keeps any value, null included: absent only when the key is.
inline void read_present(JsonCursor& c, std::optional<nlohmann::json>& out) { out = c.read_any<nlohmann::json>(); }

// A reader for a list of which only the first element counts, read by `spec` (held by address:
// static storage); the others are skipped. Absent when the value is no list or an empty one.
template <class R>
auto first_element(const RecordSpec<R>& spec) {
    return [spec = &spec](JsonCursor& c, std::optional<R>& out) {
        out.reset();
        if (c.peek() != JsonToken::array) return c.skip_value();
        c.begin_array();
        if (!c.next_element()) return;
        R first{};
        spec->read(c, first);
        if (c.failed()) return;
        out = std::move(first);
        while (c.next_element()) c.skip_value();
    };
}

// Reads one value of type M at the cursor, as a field of that type would.
template <class M, class... Sub>
void read_value(JsonCursor& c, M& out, const Sub&... spec) {
    json_detail::Reader<M>::read(c, out, spec...);
}

// The field table of one record. Field order matters for the array form.
template <class T>
class RecordSpec {
public:
    RecordSpec(std::initializer_list<Field<T>> fields) : fields_(fields) {}
    // `name` appears in type faults as "struct <name>".
    RecordSpec(std::string_view name, std::initializer_list<Field<T>> fields)
        : name_(name), fields_(fields) {}

    // Refuse the array-of-field-values form (for formats that only ever hold objects).
    RecordSpec&& objects_only() && {
        array_form_ = false;
        return std::move(*this);
    }
    // For the few members a road keeps of a peer's answer: a member of another type than the
    // table asks for counts as absent, a key given twice keeps its last value, and a value that
    // is no object reads as an object without members. The text must still be JSON.
    RecordSpec&& lenient() && {
        lenient_ = true;
        array_form_ = false;
        return std::move(*this);
    }

    void read(JsonCursor& c, T& out) const {
        const JsonToken token = c.peek();
        if (token == JsonToken::object) return read_object(c, out);
        if (token == JsonToken::array && array_form_) return read_array(c, out);
        if (!lenient_ || token == JsonToken::end || token == JsonToken::invalid) return c.fail_invalid_type(expected());
        c.skip_value();
        fill_absent(c, out, std::vector<bool>(fields_.size(), false));
    }

    // The first token of a value this record is read from as a member.
    bool accepts(JsonToken token) const {
        return token == JsonToken::object || (token == JsonToken::array && array_form_);
    }

    std::string expected() const { return name_.empty() ? "a record" : "struct " + name_; }

private:
    void read_object(JsonCursor& c, T& out) const {
        std::vector<bool> seen(fields_.size(), false);
        c.begin_object();
        while (auto key = c.next_key()) {
            const std::size_t index = find(*key);
            if (index == fields_.size()) {
                c.skip_value();
                continue;
            }
            const Field<T>& f = fields_[index];
            if (seen[index] && !lenient_) return c.fail_data("duplicate field `" + f.name + "`");
            seen[index] = true;
            if (lenient_ && !f.accepts(c.peek())) {
                c.skip_value();
                if (f.absent) f.absent(out);
                continue;
            }
            f.read(c, out);
            if (c.failed()) return;
        }
        fill_absent(c, out, seen);
    }

    void fill_absent(JsonCursor& c, T& out, const std::vector<bool>& seen) const {
        if (c.failed()) return;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (seen[i]) continue;
            if (fields_[i].required) return c.fail_data("missing field `" + fields_[i].name + "`");
            if (fields_[i].absent) fields_[i].absent(out);
        }
    }

    void read_array(JsonCursor& c, T& out) const {
        c.begin_array();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!c.next_element()) {
                if (c.failed()) return;
                for (std::size_t j = i; j < fields_.size(); ++j) {
                    if (!fields_[j].defaulted) return c.fail_data(length_text(i));
                    fields_[j].absent(out);
                }
                return;
            }
            fields_[i].read(c, out);
            if (c.failed()) return;
        }
        // More values than fields: the text goes on where the array should have closed.
        if (c.next_element()) c.fail_trailing_characters();
    }

    std::string length_text(std::size_t found) const {
        return "invalid length " + std::to_string(found) + ", expected " + expected() + " with " +
               std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    }

    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name == key) return i;
            for (const auto& alias : fields_[i].aliases)
                if (alias == key) return i;
        }
        return fields_.size();
    }

    std::string name_;
    std::vector<Field<T>> fields_;
    bool array_form_ = true;
    bool lenient_ = false;
};

// Reads a whole text as M: a record by its spec, or a value type (string, vector of numbers...).
template <class M, class... Sub>
std::expected<M, JsonError> read_json(std::string_view text, const Sub&... spec) {
    JsonCursor c(text);
    M out{};
    json_detail::Reader<M>::read(c, out, spec...);
    c.finish();
    if (c.failed()) return std::unexpected(c.take_error());
    return out;
}

// `auto body = read_json_record(text, kSpec);`
template <class T>
std::expected<T, JsonError> read_json_record(std::string_view text, const RecordSpec<T>& spec) {
    return read_json<T>(text, spec);
}

// Reads a record from a value already parsed. Faults carry no position (line 0).
template <class T, class J>
    requires json_detail::kIsRaw<J>
std::expected<T, JsonError> read_record(const J& value, const RecordSpec<T>& spec) {
    auto result = read_json_record(to_json_text(value), spec);
    if (!result) {
        result.error().line = 0;
        result.error().column = 0;
    }
    return result;
}

}  // namespace ternivaldo::common
