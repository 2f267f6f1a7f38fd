// What a peer's answer may not do, on every capability road that reads it whole: be one byte
// over the road's cap, bring a head too large, or frame its body with two lengths. Each gives
// the road's own error, and the caps stand in the table, so none changes unseen.
#include "core/runtime/execution.hpp"

#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/runtime/memory_manager.hpp"
#include "tests/support/answer_value.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::Reply;

// One way a capability is served: its mode, the path called and the content type of the answer,
// with the cap in bytes. Two pairs of code and message follow, one for when no usable answer came
// and one for an answer that came but could not be read. Both messages end in a colon and a space,
// because the detail is appended directly.
struct Road {
    std::string_view capability;
    std::string_view mode;
    std::string_view path;
    std::size_t cap;
    std::string_view content_type;
    std::string_view unavailable_code;
    std::string_view unavailable;  // "{url}" stands for the URL called
    std::string_view unreadable_code;
    std::string_view unreadable;
};

// The caps are powers of two: `16u << 20` is 16777216 bytes and `4u << 20` is 4194304. Speech
// synthesis stands here twice because the content type of the answer decides how it is read: the
// cap and the unavailable text are the same, but audio has its own unreadable text.
constexpr Road kRoads[] = {
    {"text.generate", "local-only", "/api/generate", 16u << 20, "application/json", "LOCAL_RUNTIME_UNAVAILABLE",
     "Local engine unavailable: ", "LOCAL_BACKEND_ERROR", "Local backend returned an unreadable reply: "},
    {"embedding.encode", "local-only", "/api/embeddings", 4u << 20, "application/json", "LOCAL_RUNTIME_UNAVAILABLE",
     "Local embedding model is not running: ", "LOCAL_BACKEND_ERROR",
     "Local embedding backend returned an unreadable reply: "},
    {"text.generate", "cloud-only", "/v1/chat/completions", 16u << 20, "application/json", "CLOUD_RUNTIME_UNAVAILABLE",
     "Remote chat endpoint unreachable: ", "CLOUD_BACKEND_ERROR", "Remote chat endpoint returned an unreadable reply: "},
    {"embedding.encode", "cloud-only", "/v1/embeddings", 4u << 20, "application/json", "CLOUD_RUNTIME_UNAVAILABLE",
     "Remote embedding endpoint unreachable: ", "CLOUD_BACKEND_ERROR",
     "Remote embedding endpoint returned an unreadable reply: "},
    {"audio.transcribe", "local-only", "/v1/audio/transcriptions", 16u << 20, "application/json", "ADAPTER_UNAVAILABLE",
     "Local ASR adapter unreachable at {url}: ", "LOCAL_BACKEND_ERROR",
     "Local ASR adapter at {url} returned an unreadable reply: "},
    {"document.ocr", "local-only", "/v1/ocr", 16u << 20, "application/json", "ADAPTER_UNAVAILABLE",
     "Local OCR adapter unreachable at {url}: ", "LOCAL_BACKEND_ERROR",
     "Local OCR adapter at {url} returned an unreadable reply: "},
    {"image.generate", "local-only", "/v1/images/generations", 256u << 20, "application/json", "ADAPTER_UNAVAILABLE",
     "Local image generation adapter unreachable at {url}: ", "LOCAL_BACKEND_ERROR",
     "Local image generation adapter at {url} returned an unreadable reply: "},
    {"audio.synthesize", "local-only", "/v1/audio/speech", 128u << 20, "application/json", "ADAPTER_UNAVAILABLE",
     "Local TTS adapter unreachable at {url}: ", "LOCAL_BACKEND_ERROR",
     "Local TTS adapter at {url} returned an unreadable reply: "},
    {"audio.synthesize", "local-only", "/v1/audio/speech", 128u << 20, "audio/wav", "ADAPTER_UNAVAILABLE",
     "Local TTS adapter unreachable at {url}: ", "LOCAL_BACKEND_ERROR", "Failed to read TTS audio bytes from {url}: "},
};

// `text` with its `{name}` placeholder, if it has one, standing for `value`.
std::string filled(std::string_view text, std::string_view placeholder, const std::string& value) {
    // Replaces the first occurrence only. The check is needed because several messages name no
    // URL, and replace() at npos would throw.
    std::string out(text);
    if (const auto at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
    return out;
}

// A head alone: a road that waited for the body would see it cut short, and say so otherwise.
std::string head(std::string_view content_type, std::string fields) {
    // `fields` has to bring the line end of each header itself; the last one added here is the
    // blank line that closes the head.
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\n" + fields + "\r\n";
}

TEST(AnswerLimits, EachRoadRefusesWhatItCannotRead) {
    struct Fault {
        std::string_view name;
        // Picks which of the road's two pairs of code and message is expected.
        bool unreadable;  // else: no usable answer came
        // A plain function pointer, so the lambdas can capture nothing; the road comes in as a
        // parameter because one of them needs its cap.
        std::string (*fields)(const Road&);
        std::string_view detail;  // "{cap}" stands for the road's cap
    };
    // For a cap of 4194304 the first fault announces 4194305 bytes and sends none, so the refusal
    // has to come from the length alone. The two lengths, 2 and 3, contradict each other, so the
    // end of the body is unknown. The third head carries 307200 letters in one field; since no
    // head could be taken in, it counts as no usable answer and gives the unavailable pair.
    const Fault faults[] = {
        {"one byte over the cap", true,
         [](const Road& road) { return "Content-Length: " + std::to_string(road.cap + 1) + "\r\n"; },
         "response body exceeds {cap} bytes"},
        {"two lengths", true, [](const Road&) { return std::string("Content-Length: 2\r\nContent-Length: 3\r\n"); },
         "differing Content-Length values"},
        {"a head too large", false, [](const Road&) { return "X-Big: " + std::string(300 * 1024, 'h') + "\r\n"; },
         "answer head too large"},
    };
    const auto client = net::HttpClient::proxy_client();
    for (const Road& road : kRoads) {
        for (const Fault& fault : faults) {
            // A new peer for each pair of road and fault, so no reply is left over from the one
            // before.
            FakePeer peer(Reply::raw_bytes(head(road.content_type, fault.fields(road)), Reply::Framing::close));
            CapabilityInvokePayload p;
            p.capability = road.capability;
            p.security_mode = road.mode;
            // The cloud rows need the authorisation as well as the mode; the local rows run
            // without it.
            p.cloud_authorized = road.mode == "cloud-only";
            p.cloud_endpoint = peer.url();
            // The cloud endpoint, the adapter endpoint and the URL passed to execute_capability
            // all lead to the same peer, so the capability and mode alone choose the road.
            p.adapter_endpoint = peer.url();
            // Both keys are set so that one input serves generation, embedding and speech alike.
            p.input = {{"prompt", "p"}, {"text", "t"}};
            MemoryManager memory("standard-16gb");
            ExecutionOptions options{.local = {.tier = [] { return std::string("standard-16gb"); }}};
            // run_async returns only when the coroutine is done, so the locals it works with
            // outlive it.
            const json answer = testing::answer_value(testing::run_async(
                execute_capability(p, RemoteSettings{}, memory, client, peer.url(), std::move(options))));

            const std::string name = std::string(road.capability) + " " + std::string(road.mode) + " " +
                                     std::string(road.content_type) + ": " + std::string(fault.name);
            // The path comes from the table, so a message that names its URL also proves which
            // path was called.
            const std::string url = peer.url() + std::string(road.path);
            const std::string detail = filled(fault.detail, "{cap}", std::to_string(road.cap));
            EXPECT_EQ(answer["ok"], false) << name;
            EXPECT_EQ(answer.value("errorCode", ""), fault.unreadable ? road.unreadable_code : road.unavailable_code)
                << name;
            // The whole message is compared, not just its start, so the detail has to give the
            // exact cap, as in `response body exceeds 4194304 bytes`.
            EXPECT_EQ(answer.value("errorMessage", ""),
                      filled(fault.unreadable ? road.unreadable : road.unavailable, "{url}", url) + detail)
                << name;
        }
    }
}

}  // namespace
}  // namespace ternivaldo::runtime
