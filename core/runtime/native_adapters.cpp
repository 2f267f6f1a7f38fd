#include "core/runtime/native_adapters.hpp"

#include <algorithm>
#include <array>

#include "core/common/body_work.hpp"
#include "core/common/env.hpp"
#include "core/common/hash.hpp"
#include "core/common/large_bodies.hpp"
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/json_members.hpp"

namespace ternivaldo::runtime {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A transcript or the text of a page is a few MiB at most; images and audio are larger.
constexpr std::array<AdapterKindInfo, 4> kKinds = {{
    {"TERNIVALDO_LOCAL_ASR_URL", "http://127.0.0.1:18101", 120s, "sherpa-onnx-asr", "ASR", 16u << 20},
    {"TERNIVALDO_LOCAL_OCR_URL", "http://127.0.0.1:18102", 60s, "ort-pp-ocrv5", "OCR", 16u << 20},
    {"TERNIVALDO_LOCAL_IMAGE_URL", "http://127.0.0.1:18103", 180s, "flux2-local-http", "image generation", 256u << 20},
    {"TERNIVALDO_LOCAL_TTS_URL", "http://127.0.0.1:18104", 60s, "sherpa-onnx-tts", "TTS", 128u << 20},
}};

constexpr std::array<AdapterCapability, 9> kCapabilityKinds = {{
    {"audio.transcribe", AdapterKind::asr},
    {"audio.diarize", AdapterKind::asr},
    {"document.ocr", AdapterKind::ocr},
    {"vision.ocr", AdapterKind::ocr},
    {"document.parse", AdapterKind::ocr},
    {"image.generate", AdapterKind::image},
    {"image.edit", AdapterKind::image},
    {"audio.synthesize", AdapterKind::tts},
    {"audio.tts", AdapterKind::tts},
}};

// Trimmed and without trailing "/" when the text is not blank; nothing otherwise.
std::optional<std::string> configured_url(std::string_view text) {
    // Trimming comes first so that slashes before trailing blanks are found too. They are removed
    // because the paths appended later begin with a slash.
    const auto trimmed = common::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(common::strip_trailing_slashes(trimmed));
}

std::optional<std::string> url_from_env(std::string_view name) {
    const auto value = env_text(process_env, name);
    if (!value) return std::nullopt;
    return configured_url(*value);
}

// The input field a kind expects, with the other names it may arrive under in order of preference.
// Unused places are empty and must come last, because the search stops at the first empty one.
struct MainField {
    std::string_view field;
    std::array<std::string_view, 3> sources;
};
constexpr std::array<MainField, 4> kMainFields = {{
    {"audio", {"audioBase64", "audioUrl", "audioPath"}},
    {"image", {"imageBase64", "imageUrl", "document"}},
    {"prompt", {"text", {}, {}}},
    {"text", {"input", "prompt", {}}},
}};

constexpr std::size_t kErrorDetailCodePoints = 240;
// An error body is read only as far as its detail keeps, and never beyond this (a body of
// white space alone would otherwise be read whole).
constexpr std::size_t kErrorBodyReadLimit = 64 * 1024;

// The detail of an error body read so far, and whether more of the body could still change it:
// it cannot once a non-blank character follows the kept code points.
struct ErrorDetail {
    std::string kept;
    bool settled;
};

ErrorDetail error_detail_of(std::string_view body) {
    const auto text = common::lossy_utf8(body);
    const auto start = common::trim_start(text);
    auto kept = common::truncate_code_points(start, kErrorDetailCodePoints);
    const bool settled = !common::is_blank(start.substr(kept.size()));
    return {settled ? std::move(kept) : common::truncate_code_points(common::trim(text), kErrorDetailCodePoints),
            settled};
}

// ": " and the start of the trimmed error body, or nothing for an empty or unreadable body.
awaitable<std::string> error_detail(net::Response& response) {
    std::string body;
    ErrorDetail detail{{}, false};
    while (!detail.settled && body.size() < kErrorBodyReadLimit) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return std::string();
        if (!*chunk) break;
        body.append(**chunk, 0, kErrorBodyReadLimit - body.size());
        detail = error_detail_of(body);
    }
    if (detail.kept.empty()) co_return std::string();
    co_return ": " + detail.kept;
}

// The content type when it is plain visible ASCII (tab allowed), lower-cased; else empty.
std::string answer_content_type(const net::Response& response) {
    // One byte outside the allowed range discards the whole value, and a TTS reply is then read as
    // JSON. Lower-casing lets Audio/WAV match the audio/ prefix.
    const auto value = response.header("Content-Type");
    if (!value) return {};
    for (unsigned char ch : *value)
        if (ch != '\t' && (ch < 0x20 || ch > 0x7e)) return {};
    return common::ascii_lower(*value);
}

}  // namespace

const AdapterKindInfo& adapter_kind_info(AdapterKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::span<const AdapterCapability> adapter_capabilities() { return kCapabilityKinds; }

std::optional<AdapterKind> adapter_kind_for_capability(std::string_view capability) {
    for (const auto& entry : kCapabilityKinds)
        if (entry.capability == capability) return entry.kind;
    return std::nullopt;
}

// The order follows the members asr, ocr, image, tts. An entry left empty here is looked up in the
// environment again by resolve_adapter_endpoint.
NativeAdapterEndpoints NativeAdapterEndpoints::from_env() {
    return {url_from_env(kKinds[0].env_var), url_from_env(kKinds[1].env_var), url_from_env(kKinds[2].env_var),
            url_from_env(kKinds[3].env_var)};
}

// Returns a reference into this object, so the result must not be kept longer than the endpoints.
const std::optional<std::string>& NativeAdapterEndpoints::for_kind(AdapterKind kind) const {
    switch (kind) {
        case AdapterKind::asr: return asr;
        case AdapterKind::ocr: return ocr;
        case AdapterKind::image: return image;
        case AdapterKind::tts: return tts;
    }
    return tts;
}

// Each configured candidate passes the blank check, so a blank one falls through to the next
// instead of giving an empty URL. With an override of two spaces and neither an OCR entry nor its
// variable set, the OCR default is used.
std::string resolve_adapter_endpoint(const NativeAdapterEndpoints& endpoints, AdapterKind kind,
                                     std::optional<std::string_view> override_url) {
    if (override_url)
        if (auto url = configured_url(*override_url)) return *url;
    if (const auto& configured = endpoints.for_kind(kind))
        if (auto url = configured_url(*configured)) return *url;
    if (auto url = url_from_env(adapter_kind_info(kind).env_var)) return *url;
    return std::string(adapter_kind_info(kind).default_base_url);
}

std::string_view adapter_path(AdapterKind kind, std::string_view capability) {
    switch (kind) {
        case AdapterKind::asr: return "/v1/audio/transcriptions";
        case AdapterKind::ocr: return "/v1/ocr";
        case AdapterKind::image: return capability == "image.edit" ? "/v1/images/edits" : "/v1/images/generations";
        case AdapterKind::tts: return "/v1/audio/speech";
    }
    return {};
}

// Starts from a copy of the input, so fields unknown here reach the adapter unchanged; an input
// that is not an object counts as empty. model and capability overwrite input fields of the same
// names, and adapterEndpoint is not passed on.
json build_adapter_request(AdapterKind kind, std::string_view capability, std::string_view model_id,
                           const json& input) {
    json body = input.is_object() ? input : json::object();
    body.erase("adapterEndpoint");
    body["model"] = model_id;
    body["capability"] = capability;
    const auto& main = kMainFields[static_cast<std::size_t>(kind)];
    // A main field already present is kept, even when null. Otherwise the first source found is
    // copied and also stays under its own name: OCR input {"imageUrl": "u"} gains "image": "u".
    if (!body.contains(main.field)) {
        for (auto source : main.sources) {
            if (source.empty()) break;
            if (const json* value = find_member(input, source)) {
                body[std::string(main.field)] = *value;
                break;
            }
        }
    }
    return body;
}

std::optional<std::string_view> pick_image_field(std::string_view element) {
    constexpr std::array<std::string_view, 4> kImageKeys = {"b64_json", "imageBase64", "url", "imageUrl"};
    std::array<std::optional<std::string_view>, 4> found;
    common::JsonCursor c(element);
    if (c.peek() != common::JsonToken::object) return std::nullopt;
    c.begin_object();
    while (auto key = c.next_key()) {
        const auto known = std::ranges::find(kImageKeys, *key);
        const std::string_view value = c.read_text();
        if (known != kImageKeys.end()) found[static_cast<std::size_t>(known - kImageKeys.begin())] = value;
    }
    for (const auto& value : found)
        if (value) return value;
    return std::nullopt;
}

void collect_text_fields(std::string_view elements, const std::function<void(std::string_view)>& each_text) {
    common::JsonCursor c(elements);
    if (c.peek() != common::JsonToken::array) return;
    c.begin_array();
    while (c.next_element()) {
        if (c.peek() != common::JsonToken::object) {
            c.skip_value();
            continue;
        }
        std::optional<std::string_view> text;
        c.begin_object();
        while (auto key = c.next_key()) {
            const std::string_view value = c.read_text();
            if (*key == "text") text = value;
        }
        if (text && text->starts_with('"')) each_text(*text);
    }
}

namespace {

// The writers of what normalisation adds, each from a slice of the answer.
void write_as_is(std::string& out, std::string_view value) { out.append(value); }
void write_empty_text(std::string& out, std::string_view) { out.append("\"\""); }
void write_in_a_list(std::string& out, std::string_view value) { out.append("[").append(value).append("]"); }
void write_picked_images(std::string& out, std::string_view data) {
    out.push_back('[');
    bool first = true;
    common::JsonCursor c(data);
    c.begin_array();
    while (c.next_element()) {
        if (auto picked = pick_image_field(c.read_text())) {
            if (!first) out.push_back(',');
            first = false;
            out.append(*picked);
        }
    }
    out.push_back(']');
}
// The texts, escaped as they stand, joined within one JSON text by line feeds.
void write_joined_texts(std::string& out, std::string_view blocks) {
    out.push_back('"');
    bool first = true;
    collect_text_fields(blocks, [&](std::string_view text) {
        if (!first) out.append("\\n");
        first = false;
        out.append(text.substr(1, text.size() - 2));
    });
    out.push_back('"');
}

bool is_text(std::optional<std::string_view> value) { return value && value->starts_with('"'); }
bool is_list(std::optional<std::string_view> value) { return value && value->starts_with('['); }

}  // namespace

std::expected<AnswerSlices, common::JsonError> normalize_adapter_output(AdapterKind kind, std::string answer) {
    auto read = AnswerSlices::read(std::move(answer));
    if (!read) return read;
    AnswerSlices& output = *read;
    switch (kind) {
        case AdapterKind::asr:
            if (!output.member("text")) {
                const auto transcript = output.member("transcript");
                if (is_text(transcript)) output.add("text", write_as_is, *transcript);
                else output.add("text", write_empty_text);
            }
            break;
        case AdapterKind::ocr:
            if (!output.member("text")) {
                const auto blocks = output.member("blocks");
                if (is_list(blocks)) output.add("text", write_joined_texts, *blocks);
                else output.add("text", write_empty_text);
            }
            break;
        case AdapterKind::image:
            if (!output.member("images")) {
                if (const auto data = output.member("data"); is_list(data)) {
                    output.add("images", write_picked_images, *data);
                } else if (const auto b64 = output.member("imageBase64")) {
                    output.add("images", write_in_a_list, *b64);
                } else if (const auto url = output.member("imageUrl")) {
                    output.add("images", write_in_a_list, *url);
                }
            }
            break;
        case AdapterKind::tts:
            if (!output.member("audioBase64"))
                if (const auto audio = output.member("audio"); is_text(audio)) output.add("audioBase64", write_as_is, *audio);
            break;
    }
    return read;
}

awaitable<AdapterOutcome> call_native_adapter(const net::HttpClient& client, const NativeAdapterEndpoints& endpoints,
                                              AdapterKind kind, std::string capability, std::string model_id,
                                              json input, std::optional<std::string> override_url,
                                              std::optional<std::string> trace_id, common::BlockingPool* pool) {
    common::LargeBodyMark mark;
    const auto& info = adapter_kind_info(kind);
    std::optional<std::string_view> override_view;
    if (override_url) override_view = *override_url;
    const std::string url =
        resolve_adapter_endpoint(endpoints, kind, override_view) + std::string(adapter_path(kind, capability));
    const std::string name(info.message_name);
    auto failure = [&](std::string_view code, std::string message) -> AdapterOutcome {
        return AdapterFailure{std::string(code), std::move(message), std::string(info.backend_label)};
    };

    const json body = build_adapter_request(kind, capability, model_id, input);
    net::Request request{.method = "POST", .url = url, .timeout = info.timeout};
    request.json(common::to_json_text(body));
    if (auto trace = common::non_blank(trace_id)) request.headers.push_back({"x-trace-id", std::move(*trace)});

    auto response = co_await client.send(std::move(request));
    if (!response)
        co_return failure("ADAPTER_UNAVAILABLE",
                          "Local " + name + " adapter unreachable at " + url + ": " + response.error().message);
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
        const bool unavailable = status == 502 || status == 503 || status == 504;
        co_return failure(unavailable ? "ADAPTER_UNAVAILABLE" : "LOCAL_BACKEND_ERROR",
                          "Local " + name + " adapter at " + url + " returned HTTP " + std::to_string(status) +
                              co_await error_detail(*response));
    }

    const std::string content_type = answer_content_type(*response);
    if (kind == AdapterKind::tts &&
        (content_type.starts_with("audio/") || content_type.starts_with("application/octet-stream"))) {
        auto bytes = co_await response->read_all(info.answer_limit);
        if (!bytes)
            co_return failure("LOCAL_BACKEND_ERROR",
                              "Failed to read TTS audio bytes from " + url + ": " + bytes.error().message);
        mark.holds(bytes->size());
        // No sound for a text to speak is a failed synthesis, not a silent success.
        if (bytes->empty() && !string_member(body, "text").empty())
            co_return failure("LOCAL_BACKEND_ERROR",
                              "Failed to read TTS audio bytes from " + url + ": the answer holds no audio");
        const std::size_t size = bytes->size();
        auto encode = [bytes = std::move(*bytes), content_type] {
            return json{{"audioBase64", common::base64_encode(bytes)},
                        {"bytes", static_cast<std::uint64_t>(bytes.size())},
                        {"mimeType", content_type}};
        };
        json output = co_await common::work_on_body(pool, size, std::move(encode));
        co_return AdapterSuccess{std::move(output), std::string(info.backend_label), url, size};
    }

    auto text = co_await response->read_all(info.answer_limit);
    if (!text)
        co_return failure("LOCAL_BACKEND_ERROR", "Local " + name + " adapter at " + url +
                                                     " returned an unreadable reply: " + text.error().message);
    mark.holds(text->size());
    const std::size_t size = text->size();
    auto normalize = [kind, text = std::move(*text)]() mutable { return normalize_adapter_output(kind, std::move(text)); };
    auto answer = co_await common::work_on_body(pool, size, std::move(normalize));
    if (!answer)
        co_return failure("LOCAL_BACKEND_ERROR",
                          "Local " + name + " adapter at " + url + " returned invalid JSON: " + answer.error().text());
    std::string backend(info.backend_label);
    if (const auto named = answer->member("backend"); named && named->starts_with('"'))
        if (auto trimmed = common::non_blank(common::JsonCursor(*named).read_string())) backend = std::move(*trimmed);
    co_return AdapterSuccess{std::move(*answer), std::move(backend), url, size};
}

// Gives the external spelling, with hyphens where the enumerators have underscores. A value
// outside the enum gives an empty text.
std::string_view native_backend_text(NativeBackendKind kind) {
    switch (kind) {
        case NativeBackendKind::mistral_rs: return "mistral-rs";
        case NativeBackendKind::ort: return "ort";
        case NativeBackendKind::sherpa_onnx: return "sherpa-onnx";
        case NativeBackendKind::dedicated_flux2: return "dedicated-flux2";
        case NativeBackendKind::ollama: return "ollama";
    }
    return {};
}

// nlohmann::json sorts its keys, so the order of the entries here has no effect on the output.
json to_json(const NativeAdapterDescriptor& descriptor) {
    return {{"backend", native_backend_text(descriptor.backend)},
            {"capabilities", descriptor.capabilities},
            {"lgplFree", descriptor.lgpl_free},
            {"loadPolicy", descriptor.load_policy},
            {"memoryBudgetMb", descriptor.memory_budget_mb},
            {"modelId", descriptor.model_id}};
}

std::vector<NativeAdapterDescriptor> native_adapter_registry() {
    using enum NativeBackendKind;
    // Fields go by position, so their order must follow the struct. The text exclusive-gpu must
    // equal kExclusiveGpu for MemoryManager::acquire to clear its table for that model; at 6200 MB
    // it fits a 9500 budget but not the 4500 fallback.
    return {
        {"qwen3.5:4b",
         mistral_rs,
         {"text.generate", "text.structure", "text.translate", "vision.analyze"},
         3200,
         "keep-warm",
         true},
        {"flux-2-klein-4b", dedicated_flux2, {"image.generate", "image.edit"}, 6200, "exclusive-gpu", true},
        {"pp-ocrv5-mobile", ort, {"document.ocr", "vision.ocr"}, 256, "on-demand", true},
        {"sam-2.1-tiny", ort, {"vision.segment"}, 512, "on-demand", true},
        {"depth-anything-v2-small", ort, {"vision.depth"}, 384, "on-demand", true},
        {"chronos-2", ort, {"forecast.predict"}, 512, "on-demand", true},
        {"qwen3-asr:0.6b", sherpa_onnx, {"audio.transcribe", "audio.diarize"}, 768, "on-demand", true},
        {"qwen3-tts:0.6b", sherpa_onnx, {"audio.synthesize", "audio.tts"}, 768, "on-demand", true},
    };
}

}  // namespace ternivaldo::runtime
