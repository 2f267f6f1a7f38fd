// An adapter's answer, normalised as it is handed on (slices of its text): the first byte
// picks the kind, the rest is the answer. Besides crashes, it checks that the slices take the
// texts the strict reader takes, that what they write is JSON, and that it is the value a
// normalisation of the whole tree gives, the way the answer was normalised before it was
// handed on as text.
#include "core/common/json_reader.hpp"
#include "core/runtime/native_adapters.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ternivaldo;
using nlohmann::json;
using runtime::AdapterKind;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The normalisation of the whole tree, as the answer's text describes it.
json normalised_tree(AdapterKind kind, const json& answer) {
    json output = answer.is_object() ? answer : json{{"raw", answer}};
    switch (kind) {
        case AdapterKind::asr:
            if (!output.contains("text")) {
                const json* transcript = member(output, "transcript");
                output["text"] = transcript && transcript->is_string() ? *transcript : json("");
            }
            break;
        case AdapterKind::ocr:
            if (!output.contains("text")) {
                std::string joined;
                bool first = true;
                if (const json* blocks = member(output, "blocks"); blocks && blocks->is_array())
                    for (const json& block : *blocks)
                        if (const json* text = block.is_object() ? member(block, "text") : nullptr; text && text->is_string()) {
                            joined += (first ? "" : "\n") + text->get<std::string>();
                            first = false;
                        }
                output["text"] = joined;
            }
            break;
        case AdapterKind::image:
            if (!output.contains("images")) {
                if (const json* data = member(output, "data"); data && data->is_array()) {
                    json images = json::array();
                    for (const json& element : *data) {
                        if (!element.is_object()) continue;
                        for (std::string_view key : {"b64_json", "imageBase64", "url", "imageUrl"})
                            if (const json* value = member(element, key)) {
                                images.push_back(*value);
                                break;
                            }
                    }
                    output["images"] = images;
                } else if (const json* b64 = member(output, "imageBase64")) {
                    output["images"] = json::array({*b64});
                } else if (const json* url = member(output, "imageUrl")) {
                    output["images"] = json::array({*url});
                }
            }
            break;
        case AdapterKind::tts:
            if (!output.contains("audioBase64"))
                if (const json* audio = member(output, "audio"); audio && audio->is_string()) output["audioBase64"] = *audio;
            break;
    }
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<AdapterKind>(data[0] % 4);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto tree = common::parse_json(text);
    const auto output = runtime::normalize_adapter_output(kind, text);
    if (tree.has_value() != output.has_value()) fail("the slices and the reader disagree", text);
    if (!output) return 0;
    const std::string written = output->text();
    if (written.size() > output->size_bound()) fail("written beyond the size bound", written);
    const auto read_back = common::parse_json(written);
    if (!read_back) fail("written text is not JSON", written);
    if (*read_back != normalised_tree(kind, *tree)) fail("not the tree's normalisation", written);
    return 0;
}
