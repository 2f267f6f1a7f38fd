// The strict JSON reader on the records that arrive from outside: the first byte picks the
// record, the rest is the text. Besides crashes, it checks that the record readers and the
// free-value reader agree on what is well-formed, and that a value read back from its own
// text is the same value.
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/runtime/capability_payload.hpp"
#include "core/runtime/catalog.hpp"
#include "core/updater/manifest.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ternivaldo;

// A lenient record, as the roads read a peer's answer: a well-formed text fails it only by its
// data (a number out of range, a list holding other than texts).
struct Choice {
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> parts;
};
struct Reply {
    std::optional<Choice> first_choice;
    std::optional<std::string> text;
    std::optional<nlohmann::json> embedding;
    std::optional<std::uint32_t> count;
};
const auto kChoice = common::RecordSpec<Choice>{
    "Choice", {common::field("content", &Choice::content), common::field("parts", &Choice::parts)}}.lenient();
const auto kReply = common::RecordSpec<Reply>{"Reply",
                                              {
                                                  common::field("choices", &Reply::first_choice, common::first_element(kChoice)),
                                                  common::field("text", &Reply::text),
                                                  common::field("embedding", &Reply::embedding, common::read_present),
                                                  common::field("count", &Reply::count),
                                              }}.lenient();

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// A syntax fault of a record reader is a text the free reader refuses too, but for one:
// an array form with more values than the record has fields reads as "trailing characters",
// a syntax fault, as the text goes on where the record's array should have closed. A text
// the free reader refuses cannot make a record.
template <class T>
void agree(const std::expected<T, common::JsonError>& record, bool well_formed) {
    if (record && !well_formed) fail("record read from a malformed text", "");
    if (!record && record.error().is_syntax() && well_formed &&
        !record.error().message.starts_with("trailing characters"))
        fail("syntax fault on a well-formed text", record.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto value = common::parse_json(text);
    const bool well_formed = value.has_value();
    if (value) {
        const auto again = common::parse_json(common::to_json_text(*value));
        if (!again) fail("own text refused", again.error().text());
        if (*again != *value) fail("value changed through its own text", common::to_json_text(*value));
    } else if (value.error().is_data()) {
        fail("free value read gave a data fault", value.error().text());
    }
    switch (data[0] % 7) {
        case 0: agree(runtime::parse_capability_invoke_payload(text), well_formed); break;
        case 1: agree(common::read_json_record(text, knowledge::kEvidenceIngestRequest), well_formed); break;
        case 2: agree(common::read_json_record(text, knowledge::kEvidenceSearchRequest), well_formed); break;
        case 3: agree(updater::parse_release_manifest(text), well_formed); break;
        case 4: {
            const auto catalog = runtime::deserialize_model_catalog(text);
            if (catalog && !well_formed) fail("catalog read from a malformed text", "");
            if (catalog) (void)runtime::serialize_model_catalog(*catalog).dump();
            break;
        }
        case 5: {
            const auto reply = common::read_json_record(text, kReply);
            if (reply && !well_formed) fail("lenient record read from a malformed text", "");
            if (!reply && reply.error().is_syntax() && well_formed) fail("lenient syntax fault", reply.error().text());
            break;
        }
        default: {
            const auto ordered = common::parse_ordered_json(text);
            if (ordered.has_value() != well_formed) fail("ordered and free readers disagree", "");
            break;
        }
    }
    return 0;
}
