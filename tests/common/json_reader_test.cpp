/*
 * Pins down a JSON reader in three uses: filling structs from tables of fields, parsing free
 * values, and walking a text with a cursor. The record specs at namespace scope pair JSON keys
 * with struct members, and the tests pass them to read_json_record or read_record and look at
 * either the filled struct or the error. Many checks compare whole error texts, so wording, line
 * and column are part of the contract and a reworded message fails here. The last tests hold the
 * parser's verdicts against outside judges: a directory of sample texts and nlohmann's own parser
 * on mutated documents.
 */
#include "core/common/json_reader.hpp"
#include "tests/support/temp_dir.hpp"
#include <bit>
#include <gtest/gtest.h>
#include <filesystem>
#include <set>

namespace {
using namespace ternivaldo::common;
using nlohmann::json;
using ternivaldo::testing::read_file;

// Capacity has no default in its spec and must be present; font_size is optional, so a missing key
// and a null both leave it empty.
struct Limits {
    std::uint32_t capacity = 0;
    std::optional<double> font_size;
};

// The initial values of cloud_authorized and trace_id differ from what the spec gives for a
// missing key, so a member the reader forgets to set shows up in the tests.
struct Request {
    std::string capability;
    std::string mode;
    bool cloud_authorized = true;
    std::optional<std::string> trace_id = "stale";
    json input;
    std::vector<std::uint16_t> ports;
    std::optional<Limits> limits;
    std::vector<Limits> history;
};

// Must stay above kRequest, whose initialiser uses it: objects at namespace scope in one source
// file are initialised in the order they are defined.
const RecordSpec<Limits> kLimits{"Limits",
                                 {
                                     field("capacity", &Limits::capacity),
                                     field("fontSize", &Limits::font_size),
                                 }};

// The order of the fields is the order of the array form, and it is not the order of the struct:
// input comes last here. Aliases count as the same field, so executionMode together with
// securityMode is a duplicate, reported under the main name. Fields with a default, and the raw
// one, may be missing from the end of an array; the optional ones may be missing only as keys of
// an object.
const RecordSpec<Request> kRequest{
    "Request",
    {
        field("capability", &Request::capability).required(),
        field("executionMode", &Request::mode).aliases({"securityMode", "security_mode"}).default_to("local-only"),
        field("cloudAuthorized", &Request::cloud_authorized).default_to(false),
        field("traceId", &Request::trace_id),
        field("ports", &Request::ports).default_to(std::vector<std::uint16_t>{}),
        field("limits", &Request::limits, kLimits),
        field("history", &Request::history, kLimits).default_to(std::vector<Limits>{}),
        field("input", &Request::input).raw(),
    }};

// One text and the verdict expected for it. For a scalar of the wrong type the column is its last
// byte: in {"capability":5} the key and colon take 14 bytes and the 5 is byte 15. A map is refused
// before its brace is taken, which gives 14. Syntax faults point at the offending byte, and a line
// feed starts a new line at column 0.
struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
    // Compared for refused texts only. Data means well-formed JSON that does not fit the record,
    // so just the syntax rows have to name their kind.
    JsonErrorKind kind = JsonErrorKind::data;
};

// Each refusal as its full text, so the message, the kind and the position are all pinned.
const Case kCases[] = {
    // Accepted shapes.
    {R"({"capability":"text.generate"})", ""},
    {R"({"capability":"a","unknown":{"deep":[1,{"x":null}]},"other":"skip me"})", ""},
    {R"({"capability":"a","traceId":null,"limits":null})", ""},
    {R"({"capability":"a","security_mode":"hybrid-ai"})", ""},
    {" \r\n\t{\"capability\":\"a\"} \n", ""},
    {R"(["a","cloud-only",true,"t",[1],null,[],{"k":1}])", ""},
    {R"(["a","cloud-only",true,"t",[1],null])", ""},  // trailing defaulted fields left out
    // Data faults.
    {R"({})", "missing field `capability` at line 1 column 2"},
    {R"({"capability":"a","executionMode":"x","securityMode":"y"})",
     "duplicate field `executionMode` at line 1 column 53"},
    {R"({"capability":"a","capability":"b"})", "duplicate field `capability` at line 1 column 31"},
    {R"({"capability":null})", "invalid type: null, expected a string at line 1 column 18"},
    {R"({"capability":"a","executionMode":null})", "invalid type: null, expected a string at line 1 column 38"},
    {R"({"capability":"a","cloudAuthorized":"yes"})",
     "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
    {R"({"capability":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
    {R"({"capability":-1.5})", "invalid type: floating point `-1.5`, expected a string at line 1 column 18"},
    {R"({"capability":{"a":1}})", "invalid type: map, expected a string at line 1 column 14"},
    {R"({"capability":"a","ports":"80"})", "invalid type: string \"80\", expected a sequence at line 1 column 30"},
    {R"({"capability":"a","ports":[80,70000]})",
     "invalid value: integer `70000`, expected u16 at line 1 column 35"},
    {R"({"capability":"a","ports":[-1]})", "invalid value: integer `-1`, expected u16 at line 1 column 29"},
    {R"({"capability":"a","limits":{"capacity":1.0}})",
     "invalid type: floating point `1.0`, expected u32 at line 1 column 42"},
    {R"({"capability":"a","limits":{}})", "missing field `capacity` at line 1 column 29"},
    {R"({"capability":"a","limits":7})", "invalid type: integer `7`, expected struct Limits at line 1 column 28"},
    {R"({"capability":"a","history":[{"capacity":1},{"fontSize":2}]})",
     "missing field `capacity` at line 1 column 58"},
    {R"("a")", "invalid type: string \"a\", expected struct Request at line 1 column 3"},
    {R"(["a","m"])", "invalid length 2, expected struct Request with 8 elements at line 1 column 9"},
    {"{\n  \"capability\": true\n}", "invalid type: boolean `true`, expected a string at line 2 column 20"},
    // A data fault found before the text breaks is the fault reported, as reading stops there.
    {R"({"capability":1,)", "invalid type: integer `1`, expected a string at line 1 column 15"},
    // Syntax faults.
    {"", "EOF while parsing a value at line 1 column 0", JsonErrorKind::syntax},
    {"   ", "EOF while parsing a value at line 1 column 3", JsonErrorKind::syntax},
    {"{", "EOF while parsing an object at line 1 column 1", JsonErrorKind::syntax},
    {R"({"capability":"a"} x)", "trailing characters at line 1 column 20", JsonErrorKind::syntax},
    {R"({"capability":"a"}{})", "trailing characters at line 1 column 19", JsonErrorKind::syntax},
    {"\xEF\xBB\xBF{\"capability\":\"a\"}", "expected value at line 1 column 1", JsonErrorKind::syntax},
    {R"({"capability":"a",})", "trailing comma at line 1 column 19", JsonErrorKind::syntax},
    {R"({"capability":"a" "x":1})", "expected `,` or `}` at line 1 column 19", JsonErrorKind::syntax},
    {R"({"capability" "a"})", "expected `:` at line 1 column 15", JsonErrorKind::syntax},
    {R"({capability:"a"})", "key must be a string at line 1 column 2", JsonErrorKind::syntax},
    {R"({"capability":"a","unknown":[1,]})", "trailing comma at line 1 column 32", JsonErrorKind::syntax},
    {R"({"capability":"a","unknown":tru})", "expected ident at line 1 column 32", JsonErrorKind::syntax},
    {R"({"capability":"a\x"})", "invalid escape at line 1 column 18", JsonErrorKind::syntax},
    {"{\"capability\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
     JsonErrorKind::syntax},
    {R"({"capability":"a","unknown":01})", "invalid number at line 1 column 30", JsonErrorKind::syntax},
    {R"({"capability":"a","unknown":1e999})", "number out of range at line 1 column 33", JsonErrorKind::syntax},
    {R"({"capability":"abc)", "EOF while parsing a string at line 1 column 18", JsonErrorKind::syntax},
    // An array longer than the record is text where the array should have closed.
    {R"(["a","m",true,null,[],null,[],1,2])", "trailing characters at line 1 column 33", JsonErrorKind::syntax},
};

TEST(JsonRecordReader, TableOfCases) {
    for (const auto& c : kCases) {
        const auto result = read_json_record(c.text, kRequest);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed operands only when the check fails, so error() is
            // not called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.text << "\n-> " << result.error().text();
            continue;
        }
        // An assertion, because the next lines call error(), which needs a refused result. It ends
        // the whole table, while the EXPECT checks go on to the next row.
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().text(), c.error) << c.text;
        EXPECT_EQ(result.error().kind, c.kind) << c.text;
    }
}

TEST(JsonRecordReader, FillsMembersAndDefaults) {
    // The keys come in another order than the fields and one uses an alias, so matching has to go
    // by name. The capacity is the largest 32-bit unsigned value, and fontSize is an integer text
    // read into a double.
    const auto full = read_json_record(
        R"({"input":{"b":[1,2]},"security_mode":"hybrid-ai","capability":"x","cloudAuthorized":true,)"
        R"("traceId":"t1","ports":[80,443],"limits":{"capacity":4294967295,"fontSize":12},)"
        R"("history":[{"capacity":1,"fontSize":null}]})",
        kRequest);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->capability, "x");
    EXPECT_EQ(full->mode, "hybrid-ai");
    EXPECT_TRUE(full->cloud_authorized);
    EXPECT_EQ(full->trace_id, "t1");
    EXPECT_EQ(full->input, json::parse(R"({"b":[1,2]})"));
    EXPECT_EQ(full->ports, (std::vector<std::uint16_t>{80, 443}));
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(full->limits);
    EXPECT_EQ(full->limits->capacity, 4294967295u);
    EXPECT_EQ(full->limits->font_size, 12.0);
    ASSERT_EQ(full->history.size(), 1u);
    EXPECT_FALSE(full->history[0].font_size);

    // Missing keys leave the declared defaults, never what the member was initialised with.
    const auto bare = read_json_record(R"({"capability":"x","traceId":null})", kRequest);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->mode, "local-only");
    EXPECT_FALSE(bare->cloud_authorized);
    // The null has to clear the "stale" text the member starts with.
    EXPECT_FALSE(bare->trace_id);
    EXPECT_TRUE(bare->input.is_null());
    EXPECT_FALSE(bare->limits);

    // The array form maps values to fields in declared order.
    const auto array = read_json_record(R"(["c","private-ai",true,null,[1],{"capacity":2}])", kRequest);
    // Six values fill capability to limits. History and input, the last two fields, are left out
    // and take the empty list and the JSON null.
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->mode, "private-ai");
    EXPECT_FALSE(array->trace_id);
    EXPECT_EQ(array->limits->capacity, 2u);
    EXPECT_TRUE(array->history.empty());
    EXPECT_TRUE(array->input.is_null());
}

TEST(JsonRecordReader, KeysMatchExactlyAfterUnescaping) {
    const auto escaped = read_json_record(R"({"capabilit\u0079":"x"})", kRequest);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->capability, "x");
    const auto other_case = read_json_record(R"({"Capability":"x"})", kRequest);
    ASSERT_FALSE(other_case);
    // A key in another case is merely unknown and gets skipped, so the fault reported is the field
    // that was never filled.
    EXPECT_EQ(other_case.error().message, "missing field `capability`");
}

// One member for each numeric type under test.
struct Numbers {
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
};
// Every field has a default, so a test text needs to give only the one number it is about.
const RecordSpec<Numbers> kNumbers{
    field("u", &Numbers::u64).default_to(0u),
    field("i", &Numbers::i64).default_to(0),
    field("f", &Numbers::f32).default_to(0.0f),
    field("d", &Numbers::f64).default_to(0.0),
};

TEST(JsonRecordReader, IntegerRangesAndNumberForms) {
    struct NumberCase {
        std::string_view text;
        std::string_view error;
    };
    // An integer text that fits 64 bits, signed or unsigned, stays an integer, and one out of the
    // member's range is an invalid value: 9223372036854775808 is 2^63, which fits u64 but not i64.
    // Beyond that the number turns into a double and the fault is an invalid type, as with 2^64
    // for u. A minus zero and 1e2 also count as floating point, whole or not. The other way round,
    // floating members accept integers, and 1e-400 is accepted although it is too small for a
    // double.
    const NumberCase cases[] = {
        {R"({"u":18446744073709551615})", ""},
        {R"({"u":0})", ""},
        {R"({"u":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"u":-0})", "invalid type: floating point `-0.0`, expected u64"},
        {R"({"u":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"u":1e2})", "invalid type: floating point `100.0`, expected u64"},
        {R"({"u":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"i":-9223372036854775808})", ""},
        {R"({"i":9223372036854775807})", ""},
        {R"({"i":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"i":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"({"f":1})", ""},
        {R"({"f":-2.5e-3})", ""},
        {R"({"d":1e-400})", ""},
        {R"({"d":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"f":null})", "invalid type: null, expected f32"},
    };
    for (const auto& c : cases) {
        const auto r = read_json_record(c.text, kNumbers);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.text;
            // Compares the message without its position, which the table of cases covers.
            EXPECT_EQ(r.error().message, c.error) << c.text;
            EXPECT_TRUE(r.error().is_data()) << c.text;
        }
    }
    const auto values = read_json_record(R"({"u":18446744073709551615,"i":-5,"f":0.1,"d":-0.25})", kNumbers);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->u64, UINT64_MAX);
    EXPECT_EQ(values->i64, -5);
    // Holds only if the double read from the text is rounded to the same float as the literal.
    EXPECT_EQ(values->f32, 0.1f);
    EXPECT_EQ(values->f64, -0.25);
}

TEST(JsonRecordReader, Float32NarrowsToTheNearestFloat) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The smallest positive float, 2^-149 or about 1.4013e-45. Half of it is about 7.0065e-46, so
    // 7.1e-46 below rounds up to it and 7.0e-46 rounds down to zero.
    constexpr float kMinSub = std::numeric_limits<float>::denorm_min();
    struct FloatCase {
        std::string_view number;
        float expected;
    };
    // Numbers beyond the float range become infinities and are not refused, as long as a double
    // can hold them. Above 2^24 floats lie 2 apart, so 16777217 is halfway between 16777216 and
    // 16777218 and 16777219 halfway between 16777218 and 16777220; both ties go to the even
    // significand, one down and one up.
    const FloatCase cases[] = {
        // The shortest text of the largest float is above it as a double.
        {"3.4028235e38", kMax},
        {"-3.4028235e38", -kMax},
        {"3.4028234663852886e38", kMax},
        // Just below the midpoint to 2^128 still rounds down; the midpoint itself ties to even,
        // which is the infinity.
        {"3.40282356779733623e38", kMax},
        {"3.4028235677973366e38", kInf},
        {"-3.4028235677973366e38", -kInf},
        {"1e39", kInf},
        {"1e308", kInf},
        {"-1e308", -kInf},
        // Round to nearest, not toward zero.
        {"0.1", 0.1f},
        {"16777217.0", 16777216.0f},
        {"16777219.0", 16777220.0f},
        {"1.00000006", 1.00000012f},
        {"1.4e-45", kMinSub},
        {"7.1e-46", kMinSub},
        {"7.0e-46", 0.0f},
        {"-0.0", -0.0f},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"f":)") + std::string(c.number) + "}";
        const auto r = read_json_record(text, kNumbers);
        ASSERT_TRUE(r) << c.number << " -> " << r.error().text();
        // Compares bit patterns because 0.0f == -0.0f is true, and the sign of a zero has to
        // survive the reading.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r->f32), std::bit_cast<std::uint32_t>(c.expected))
            << c.number << " read as " << r->f32;
    }
}

// Wraps inner in depth arrays: nested(2, "1") is [[1]], and without inner the innermost array is
// empty.
std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, NestingLimitIs127) {
    EXPECT_TRUE(parse_json(nested(127)));
    const auto deep = parse_json(nested(128));
    ASSERT_FALSE(deep);
    // The column is that of the 128th bracket, the first one over the limit, so the text after it
    // plays no part.
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(deep.error().is_syntax());

    // The limit counts every level, also those inside skipped or raw values of a record.
    const std::string skipped = R"({"capability":"a","unknown":)" + nested(126) + "}";
    EXPECT_TRUE(read_json_record(skipped, kRequest));
    const std::string too_deep = R"({"capability":"a","unknown":)" + nested(127) + "}";
    const auto refused = read_json_record(too_deep, kRequest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    // Two objects surround the arrays here, the record and the value of input, so 126 arrays
    // already reach level 128.
    const std::string raw_deep = R"({"capability":"a","input":{"x":)" + nested(126) + "}}";
    ASSERT_FALSE(read_json_record(raw_deep, kRequest));
}

TEST(JsonReader, FreeValues) {
    const auto v = parse_json(R"({"b":1,"a":[true,null,-3,2.5,"\u00e9\ud83d\ude00"],"b":18446744073709551615})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["b"].get<std::uint64_t>(), UINT64_MAX);  // the last of a repeated key counts
    EXPECT_TRUE((*v)["a"][2].is_number_integer());
    EXPECT_EQ((*v)["a"][2].get<std::int64_t>(), -3);
    EXPECT_EQ((*v)["a"][4].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
    const auto ordered = parse_ordered_json(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    // Sorted keys would put "a" first; the ordered form keeps the order of the text.
    EXPECT_EQ(ordered->begin().key(), "z");

    struct Broken {
        std::string_view text;
        std::string_view error;
    };
    // The first two texts are raw bytes that are not valid UTF-8: a lead byte without its
    // continuation, and a surrogate encoded as three bytes. A high surrogate escape is refused
    // both when the string ends after it and when the next escape is not a low surrogate. A
    // literal or number cut off by the end of the text is reported as EOF, but a wrong byte after
    // the minus sign as an invalid number.
    const Broken broken[] = {
        {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
    };
    for (const auto& b : broken) {
        const auto r = parse_json(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().text(), b.error) << b.text;
        EXPECT_TRUE(r.error().is_syntax());
    }
}

TEST(JsonRecordReader, ReadsFromParsedValueWithoutPosition) {
    const json value = json::parse(R"({"capability":"x","cloudAuthorized":1})");
    // The value is already parsed and carries no place in a text, so the error text ends after the
    // message.
    const auto r = read_record(value, kRequest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: integer `1`, expected a boolean");
    const auto ok = read_record(json::parse(R"({"capability":"x","limits":{"capacity":3}})"), kRequest);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->limits->capacity, 3u);
}

// An optional member whose field declares no default, which is what tells the object form from the
// array form below.
struct Single {
    std::optional<std::string> model_id;
};
// Built without a record name, so errors speak of "a record".
const RecordSpec<Single> kSingle{field("model_id", &Single::model_id)};

TEST(JsonRecordReader, OptionalFieldInArrayFormMustBeGiven) {
    EXPECT_TRUE(read_json_record(R"([null])", kSingle));
    EXPECT_EQ(read_json_record(R"(["m"])", kSingle)->model_id, "m");
    // A missing key would leave the optional empty, but a missing array element is an error; an
    // absent value has to be written as null.
    const auto empty = read_json_record(R"([])", kSingle);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "invalid length 0, expected a record with 1 element");
    // The key is compared as it stands: modelId is not model_id, so it is skipped as unknown and
    // the member stays empty.
    EXPECT_FALSE(read_json_record(R"({"modelId":"m"})", kSingle)->model_id);
}

TEST(JsonReader, ValuesOtherThanRecords) {
    EXPECT_EQ(read_json<std::vector<std::string>>(R"( ["a","b"] )").value(), (std::vector<std::string>{"a", "b"}));
    const auto mixed = read_json<std::vector<std::string>>(R"(["a",1])");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().text(), "invalid type: integer `1`, expected a string at line 1 column 6");
    // Each element of the list may use either form; [2,null] gives capacity 2 and no font size.
    const auto limits = read_json<std::vector<Limits>>(R"([{"capacity":1},[2,null]])", kLimits);
    ASSERT_TRUE(limits) << limits.error().text();
    EXPECT_EQ((*limits)[1].capacity, 2u);
}

// TERNIVALDO_JSON_SUITE_DIR points elsewhere when the checkout has no shared/ beside it.
struct Notes {
    std::optional<std::string> notes;
    std::vector<std::string> tags;
};

// A text, or a list of texts joined by line feeds.
void read_notes(JsonCursor& c, std::optional<std::string>& out) {
    // A null makes the notes absent, which differs from an empty text. Any token other than the
    // three handled here has to end in a failure, or the member would keep its old value
    // unnoticed.
    switch (c.peek()) {
        case JsonToken::null: c.read_null(); out.reset(); return;
        case JsonToken::string: out = c.read_string(); return;
        case JsonToken::array: {
            std::vector<std::string> lines;
            // An element that is not a string makes the whole record fail, so the outcome is not
            // checked again before joining.
            read_value(c, lines);
            std::string joined;
            // The line feed goes before every element but the first: ["a","b"] gives a, line feed,
            // b, and one element gives itself. An empty list gives an empty text that is still
            // present.
            for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
            out = joined;
            return;
        }
        default: c.fail_invalid_type("a string or a sequence of strings");
    }
}

// With objects_only the array form is refused as an invalid type, even for [null,[]], whose two
// values would fit the fields.
const RecordSpec<Notes> kNotes = RecordSpec<Notes>{
    field("notes", &Notes::notes, read_notes),
    field("tags", &Notes::tags).default_to({"none"}),
}.objects_only();

TEST(JsonRecordReader, FieldWithItsOwnReader) {
    EXPECT_EQ(read_json_record(R"({"notes":"a"})", kNotes)->notes, "a");
    EXPECT_EQ(read_json_record(R"({"notes":["a","b"]})", kNotes)->notes, "a\nb");
    EXPECT_EQ(read_json_record(R"({"notes":[]})", kNotes)->notes, "");
    EXPECT_FALSE(read_json_record(R"({"notes":null})", kNotes)->notes);
    // The default {"none"} is a list with one element, not a single string.
    EXPECT_EQ(read_json_record(R"({})", kNotes)->tags, std::vector<std::string>{"none"});
    const auto number = read_json_record(R"({"notes":5})", kNotes);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().text(), "invalid type: integer `5`, expected a string or a sequence of strings at line 1 column 10");
    const auto mixed = read_json_record(R"({"notes":["a",1]})", kNotes);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message, "invalid type: integer `1`, expected a string");
    const auto array = read_json_record(R"([null,[]])", kNotes);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().message, "invalid type: sequence, expected a record");
}

// A peer's answer read for a few members: what does not fit counts as absent, and the last of
// a repeated key holds; the text must still be JSON.
struct Message {
    // Empty both when the answer has no content and when its content is not a string.
    std::optional<std::string> content;
};
// The embedding is an optional JSON value so that an absent key and an explicit null can be told
// apart.
struct Reply {
    std::optional<Message> first_choice;
    std::optional<std::string> text;
    std::optional<json> embedding;
};
// Being lenient applies to each spec on its own, so the nested message has to ask for it as well
// as the reply.
const RecordSpec<Message> kMessage = RecordSpec<Message>{"Message", {field("content", &Message::content)}}.lenient();
// For choices only the first element counts: if it does not fit, the field stays empty and the
// second is not tried. With read_present a null is kept as a JSON null, where a plain optional
// would become empty.
const RecordSpec<Reply> kReply = RecordSpec<Reply>{
    "Reply",
    {
        field("choices", &Reply::first_choice, first_element(kMessage)),
        field("text", &Reply::text),
        field("embedding", &Reply::embedding, read_present),
    }}.lenient();

TEST(JsonRecordReader, LenientRecordsOfPeerAnswers) {
    struct Case {
        std::string_view text;
        std::optional<std::string> content;
        std::optional<std::string> reply_text;
        std::optional<json> embedding;
    };
    // In {"text":"a","text":2} the later value does not fit and also clears the earlier one, so
    // text ends up absent; in the reverse order "b" holds. A text that is an array or a bare
    // string is accepted as a reply with nothing filled.
    const Case cases[] = {
        {R"({"choices":[{"content":"a"},{"content":"b"}],"text":"t","other":{"x":[1,"y"]}})", "a", "t", {}},
        {R"({"text":1,"choices":{"content":"a"}})", {}, {}, {}},
        {R"({"text":"a","text":2})", {}, {}, {}},
        {R"({"text":2,"text":"b"})", {}, "b", {}},
        {R"({"choices":[],"embedding":null})", {}, {}, json(nullptr)},
        {R"({"choices":["a",{"content":"b"}],"embedding":[1,2.5]})", {}, {}, json::parse("[1,2.5]")},
        {R"({"choices":[{"content":7}]})", {}, {}, {}},
        {R"(["text","x"])", {}, {}, {}},
        {R"("text")", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto reply = read_json_record(c.text, kReply);
        ASSERT_TRUE(reply) << c.text << ": " << reply.error().text();
        // A choice without usable content and no choice at all both come out as nullopt, so this
        // check does not tell them apart.
        EXPECT_EQ(reply->first_choice ? reply->first_choice->content : std::nullopt, c.content) << c.text;
        EXPECT_EQ(reply->text, c.reply_text) << c.text;
        EXPECT_EQ(reply->embedding, c.embedding) << c.text;
    }
    // Leniency covers values that do not fit, not the grammar: a cut-off object, a trailing comma
    // and text after the value are still refused.
    for (std::string_view broken : {R"({"text":"a")", R"({"choices":[{"content":"a"},]})", "", "[1] 2"}) {
        const auto reply = read_json_record(broken, kReply);
        ASSERT_FALSE(reply) << broken;
        EXPECT_TRUE(reply.error().is_syntax()) << broken;
    }
}

TEST(JsonReader, KeysAndValuesAsTheyStand) {
    // Calls have to follow the text: open the object, then take a key and its value in turn until
    // the key comes back as nullopt at the closing brace.
    JsonCursor c(R"( { "a\u0062" : [1, {"x": "\n"}] , "c":2 } )");
    ASSERT_TRUE(c.begin_object());
    // Gives the key with its quotes and escape untouched, where next_key, used for the second key,
    // returns it decoded and bare.
    EXPECT_EQ(c.next_key_text(), R"("a\u0062")");
    // The value's own text keeps its inner spacing but not the blanks around it.
    EXPECT_EQ(c.read_text(), R"([1, {"x": "\n"}])");
    EXPECT_EQ(c.next_key(), "c");
    EXPECT_EQ(c.read_text(), "2");
    EXPECT_EQ(c.next_key_text(), std::nullopt);
    // Has to come before failed(), since this is the step that looks at what follows the closing
    // brace.
    c.finish();
    EXPECT_FALSE(c.failed());
}

std::filesystem::path suite_dir() {
    // The variable names the suite's root, and test_parsing is added to it just as in the fallback
    // below.
    if (const char* dir = std::getenv("TERNIVALDO_JSON_SUITE_DIR")) return std::filesystem::path(dir) / "test_parsing";
    return std::filesystem::path(TERNIVALDO_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-test-suite" /
           "test_parsing";
}

// The public parsing suite: every y_ text is accepted, every n_ text refused. The i_ texts are
// free for a parser to take or refuse; what we do with them is pinned below.
TEST(JsonReader, PublicParsingSuite) {
    const auto dir = suite_dir();
    // A missing directory skips the test instead of failing it; GTEST_SKIP returns from the test
    // body here.
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSON test suite not found at " << dir;
    // Numbers beyond 64-bit integers become doubles, tiny ones 0; numbers beyond the double
    // range, broken UTF-8, lone surrogates, byte-order marks and 500 levels are refused.
    const std::set<std::string> accepted_implementation_defined = {
        "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json", "i_number_too_big_neg_int.json",
        "i_number_too_big_pos_int.json",     "i_number_very_big_negative_int.json",
    };
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const auto result = parse_json(read_file(entry.path()));
        ++seen;
        if (name.starts_with("y_")) {
            EXPECT_TRUE(result) << name << ": " << result.error().text();
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(result) << name;
        } else if (name.starts_with("i_")) {
            // Compares both ways, so a text that is newly accepted fails the test just as one
            // newly refused does.
            EXPECT_EQ(result.has_value(), accepted_implementation_defined.contains(name)) << name;
            if (!result) {
                EXPECT_TRUE(result.error().is_syntax()) << name;
            }
        }
    }
    // Keeps an empty or half-copied directory from passing without any real comparison.
    EXPECT_GT(seen, 300u);
}

}  // namespace

namespace {

// Texts made by random edits of small valid documents: our verdict must match nlohmann's
// independent RFC 8259 parser on every one (none of them reaches a limit where the two may
// differ: depth, number range), and reading must never crash.
TEST(JsonReader, AgreesWithAnIndependentParserOnMutatedTexts) {
    const std::string_view seeds[] = {
        R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"x\u00e9\n"}})",
        R"([{"k":"v"},[],{},"",0,-0.0,1E+2])",
        "{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\",\"s\":\"\\ud83d\\ude00\"}",
    };
    // Holds the characters JSON gives a meaning to, plus single bytes of UTF-8 sequences, so an
    // edit can also break or complete a multi-byte character.
    const std::string_view alphabet = "{}[]\",:.-+eE0123456789 \\u/tfnrl\xC3\xA9\x80\n";
    // A fixed start value gives the same texts on every run, so a failing one can be reproduced.
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t bound) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined.
        state = state * 1103515245u + 12345u;
        // Drops the low eight bits, which repeat after short periods in a generator of this kind.
        // The bound must not be zero.
        return (state >> 8) % bound;
    };
    int disagreements = 0, valid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text(seeds[next(std::size(seeds))]);
        const int edits = 1 + static_cast<int>(next(3));
        // Stops at an empty text, because an edit position is drawn modulo its size.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            // Lies below the size, so an insertion lands in front of an existing byte and never
            // after the last one.
            const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
            // Drawn even when the edit is an erasure that does not use it, so each edit takes
            // three numbers from the sequence.
            const char ch = alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
            switch (next(3)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
                default: text[at] = ch;
            }
        }
        const bool ours = parse_json(text).has_value();
        const bool theirs = json::accept(text);
        valid += ours;
        // Every mismatch is counted but only the first five are printed; the comparison of
        // skipping below shares the same counter.
        if (ours != theirs && ++disagreements <= 5) ADD_FAILURE() << "ours " << ours << " nlohmann " << theirs << ": " << text;
        // Skipping checks a text as reading it does, without building its strings.
        JsonCursor skipped(text);
        // Takes the whole value as text. Its result means something only if the cursor has not
        // failed after finish().
        const std::string_view whole = skipped.read_text();
        skipped.finish();
        // Equal flags mean a mismatch: failed() is true for a refusal and ours is true for an
        // acceptance.
        if (skipped.failed() == ours && ++disagreements <= 5) ADD_FAILURE() << "skipping took " << !ours << ": " << text;
        // Tested only for accepted texts. These hold a value, so the search for the first byte
        // that is not a blank finds one and substr gets a valid start.
        if (ours && whole != std::string_view(text).substr(text.find_first_not_of(" \t\n\r")).substr(0, whole.size()))
            ADD_FAILURE() << "the skipped text is not the value's own: " << text;
    }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(valid, 500);  // the edits leave enough valid texts for acceptance to be compared too
}

}  // namespace
