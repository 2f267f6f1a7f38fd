/*
 * Calls the native adapters over HTTP against a fake peer and checks both directions: the request
 * that goes out and the outcome made of the reply. An outcome is a variant, an AdapterSuccess with
 * output, backend and endpoint or an AdapterFailure with code, backend and message, and the tests
 * take it apart with get_if. The kind of adapter decides the path, the default backend name and,
 * for speech synthesis, whether a reply may be raw audio instead of JSON. Peers have to outlive
 * the calls made to them, because their address is part of the messages compared.
 */
#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/runtime/native_adapters.hpp"
#include "tests/support/answer_value.hpp"
#include "tests/support/async.hpp"
#include "tests/support/fake_peer.hpp"

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::Reply;

// The defaults describe a plain transcription call, so a test names only what it changes.
struct Call {
    AdapterKind kind = AdapterKind::asr;
    std::string capability = "audio.transcribe";
    json input = json::object();
    std::optional<std::string> trace_id{};
};

// Runs the coroutine to its end before returning, so the test reads a finished outcome. The
// default endpoints are left alone, and `base_url` directs the call to the peer.
AdapterOutcome call(const std::string& base_url, Call c = {}) {
    const auto client = net::HttpClient::proxy_client();
    return testing::run_async(call_native_adapter(client, NativeAdapterEndpoints{}, c.kind, c.capability, "model-x",
                                                  c.input, base_url, c.trace_id));
}

// The URL is taken while the peer still listens; the peer is destroyed on return, so a connection
// to that port is then refused.
std::string closed_port_url() {
    FakePeer gone;
    return gone.url();
}

TEST(AdapterCall, FailureClasses) {
    struct Case {
        Reply reply;
        std::string_view code;
        std::string message_end;
    };
    const std::string long_body = "  " + std::string(1000, 'e') + "\xc3\xa9 ";  // é after a thousand letters
    // 502, 503 and 504 count as an adapter that is not available, the other statuses here as an
    // error of the backend; the redirect is reported, not followed. The body is quoted trimmed and
    // up to 240 characters: of the thousand letters 240 remain, and `a b` loses the 300 spaces
    // behind it. An empty body adds no colon. Each byte that is not UTF-8 becomes U+FFFD, written
    // `ef bf bd`, so two bad bytes give two of them.
    const Case cases[] = {
        {Reply::text(503, " busy \n"), "ADAPTER_UNAVAILABLE", "returned HTTP 503: busy"},
        {Reply::text(502, ""), "ADAPTER_UNAVAILABLE", "returned HTTP 502"},
        {Reply::text(504, "x"), "ADAPTER_UNAVAILABLE", "returned HTTP 504: x"},
        {Reply::text(500, ""), "LOCAL_BACKEND_ERROR", "returned HTTP 500"},
        {Reply::text(404, "\xff\xfe"), "LOCAL_BACKEND_ERROR", "returned HTTP 404: \xef\xbf\xbd\xef\xbf\xbd"},
        {Reply::redirect("http://elsewhere/"), "LOCAL_BACKEND_ERROR", "returned HTTP 302"},
        {Reply::text(400, long_body), "LOCAL_BACKEND_ERROR", "returned HTTP 400: " + std::string(240, 'e')},
        {Reply::text(400, " a b " + std::string(300, ' ')), "LOCAL_BACKEND_ERROR", "returned HTTP 400: a b"},
        // Only as much is read as the message keeps: this body never ends.
        {Reply{.status = 500, .body = std::string(1 << 20, 'e'), .stall_after = 4096}, "LOCAL_BACKEND_ERROR",
         "returned HTTP 500: " + std::string(240, 'e')},
    };
    for (const auto& c : cases) {
        FakePeer adapter(c.reply);
        const auto outcome = call(adapter.url());
        const auto* failure = std::get_if<AdapterFailure>(&outcome);
        ASSERT_NE(failure, nullptr) << c.reply.status;
        EXPECT_EQ(failure->code, c.code) << failure->message;
        EXPECT_EQ(failure->backend, "sherpa-onnx-asr");
        // The port differs from peer to peer, so the start is built from its URL. rfind with
        // position 0 matches only at the very beginning.
        const std::string prefix = "Local ASR adapter at " + adapter.url() + "/v1/audio/transcriptions ";
        EXPECT_EQ(failure->message.rfind(prefix, 0), 0u) << failure->message;
        // Compared at the end, so a row without a body also proves that nothing follows the
        // status.
        EXPECT_TRUE(failure->message.ends_with(c.message_end)) << failure->message;
    }
}

TEST(AdapterCall, UnreadableSuccessRepliesSaySo) {
    struct Case {
        Reply reply;
        std::string_view says;
    };
    // The first two replies arrive whole and fail as JSON, the 204 because an empty body is no
    // JSON value. The third breaks off after 10 of its 100 bytes, so the transfer is at fault and
    // the text differs.
    const Case cases[] = {
        {Reply::text(200, "<html>"), "returned invalid JSON: "},
        {Reply::json(204, ""), "returned invalid JSON: "},
        {Reply{.status = 200, .body = std::string(100, ' '), .close_after = 10}, "returned an unreadable reply: "},
    };
    for (const auto& c : cases) {
        FakePeer adapter(c.reply);
        const auto outcome = call(adapter.url());
        const auto* failure = std::get_if<AdapterFailure>(&outcome);
        ASSERT_NE(failure, nullptr) << c.says;
        EXPECT_EQ(failure->code, "LOCAL_BACKEND_ERROR");
        EXPECT_NE(failure->message.find(c.says), std::string::npos) << failure->message;
    }
}

TEST(AdapterCall, UnreachableAdapter) {
    const auto url = closed_port_url();
    const auto outcome = call(url, {.kind = AdapterKind::ocr, .capability = "document.ocr"});
    const auto* failure = std::get_if<AdapterFailure>(&outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, "ADAPTER_UNAVAILABLE");
    EXPECT_EQ(failure->backend, "ort-pp-ocrv5");
    EXPECT_EQ(failure->message.rfind("Local OCR adapter unreachable at " + url + "/v1/ocr: ", 0), 0u)
        << failure->message;

    // An override of slashes only leaves the bare path, which the client refuses to send.
    const auto bare = call(" /// ", {.kind = AdapterKind::tts, .capability = "audio.tts"});
    failure = std::get_if<AdapterFailure>(&bare);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, "ADAPTER_UNAVAILABLE");
    // Trimming the spaces and slashes leaves nothing of the base, so the message shows the path
    // alone.
    EXPECT_EQ(failure->message.rfind("Local TTS adapter unreachable at /v1/audio/speech: ", 0), 0u) << failure->message;
}

TEST(AdapterCall, RequestSentAndAnswerNormalised) {
    FakePeer adapter(Reply::json(200, R"({"data":[{"url":"u1"}],"backend":"  flux-dev  "})"));
    // The two slashes added here must not reach the request: the endpoint below has a single one
    // before `v1`.
    const auto outcome = call(adapter.url() + "//", {.kind = AdapterKind::image,
                                                     .capability = "image.edit",
                                                     .input = {{"text", "a cat"}, {"adapterEndpoint", "x"}},
                                                     .trace_id = "  trace-1 "});
    const auto* success = std::get_if<AdapterSuccess>(&outcome);
    ASSERT_NE(success, nullptr) << std::get<AdapterFailure>(outcome).message;
    EXPECT_EQ(success->endpoint, adapter.url() + "/v1/images/edits");
    // The name is trimmed for the outcome, while the output below keeps it with its spaces. The
    // output also gains `images`, collected from the `url` entries under `data`.
    EXPECT_EQ(success->backend, "flux-dev");
    EXPECT_EQ(testing::output_value(success->output),
              json::parse(R"({"backend":"  flux-dev  ","data":[{"url":"u1"}],"images":["u1"]})"));

    ASSERT_EQ(adapter.requests().size(), 1u);
    const auto sent = adapter.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/images/edits");
    EXPECT_EQ(sent.header("x-trace-id"), "trace-1");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // `text` is kept and copied to `prompt`, the capability and model are added, and
    // `adapterEndpoint`, which concerns the routing, is not passed on.
    EXPECT_EQ(json::parse(sent.body),
              json::parse(R"({"capability":"image.edit","model":"model-x","prompt":"a cat","text":"a cat"})"));
}

TEST(AdapterCall, BlankTraceAndBackendChangeNothing) {
    FakePeer adapter(Reply::json(200, R"({"transcript":"hi","backend":" \t"})"));
    const auto outcome = call(adapter.url(), {.trace_id = " \t "});
    const auto* success = std::get_if<AdapterSuccess>(&outcome);
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->backend, "sherpa-onnx-asr");
    EXPECT_EQ(testing::output_value(success->output)["text"], "hi");
    // A blank trace id sends no header at all, rather than an empty one.
    EXPECT_EQ(adapter.requests().at(0).header("x-trace-id"), std::nullopt);
    EXPECT_EQ(adapter.requests().at(0).target, "/v1/audio/transcriptions");
}

TEST(AdapterCall, AudioAnswersAreBytesOnlyForSpeechSynthesis) {
    // The length is given because the data holds a zero byte; built from the literal alone, the
    // string would end after `ID3`.
    const std::string audio("ID3\x00\xff\x10", 6);
    FakePeer speech(Reply::text(200, audio, "Audio/MPEG; Rate=44100"));
    const auto outcome = call(speech.url(), {.kind = AdapterKind::tts, .capability = "audio.synthesize"});
    const auto* success = std::get_if<AdapterSuccess>(&outcome);
    ASSERT_NE(success, nullptr);
    // Six bytes make eight base64 characters without padding. The MIME type is put in lower case,
    // parameters included.
    EXPECT_EQ(testing::output_value(success->output),
              json({{"audioBase64", "SUQzAP8Q"}, {"bytes", 6}, {"mimeType", "audio/mpeg; rate=44100"}}));
    EXPECT_EQ(success->backend, "sherpa-onnx-tts");

    FakePeer octets(Reply::text(200, "abc", "application/octet-stream"));
    const auto raw = call(octets.url(), {.kind = AdapterKind::tts, .capability = "audio.tts"});
    ASSERT_TRUE(std::holds_alternative<AdapterSuccess>(raw));
    // For speech, a plain octet stream counts as audio too.
    EXPECT_EQ(testing::output_value(std::get<AdapterSuccess>(raw).output)["audioBase64"], "YWJj");

    // No audio for a text to speak is no synthesis; for no text it is an empty success.
    FakePeer silent(Reply::text(200, "", "audio/wav"));
    // The text to speak may come under `input` as well as `text`; here it is `hi`, so an empty
    // answer is a failure.
    const auto mute = call(silent.url(), {.kind = AdapterKind::tts, .capability = "audio.tts", .input = {{"input", "hi"}}});
    const auto* refused = std::get_if<AdapterFailure>(&mute);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, "LOCAL_BACKEND_ERROR");
    EXPECT_EQ(refused->message, "Failed to read TTS audio bytes from " + silent.url() + "/v1/audio/speech: the answer holds no audio");
    const auto nothing = call(silent.url(), {.kind = AdapterKind::tts, .capability = "audio.tts", .input = {{"text", ""}}});
    ASSERT_TRUE(std::holds_alternative<AdapterSuccess>(nothing));
    EXPECT_EQ(testing::output_value(std::get<AdapterSuccess>(nothing).output)["bytes"], 0);

    // The same answer from the speech-recognition adapter is read as JSON.
    const auto asr = call(speech.url());
    const auto* failure = std::get_if<AdapterFailure>(&asr);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, "LOCAL_BACKEND_ERROR");
    EXPECT_NE(failure->message.find("invalid JSON"), std::string::npos);

    // A speech answer cut short is a failed read of the audio.
    FakePeer cut(Reply{
        .status = 200, .headers = {{"Content-Type", "audio/wav"}}, .body = std::string(50, 'a'), .close_after = 5});
    // Only 5 of 50 bytes arrive. The partial audio must not be handed on as a success.
    const auto short_audio = call(cut.url(), {.kind = AdapterKind::tts, .capability = "audio.tts"});
    failure = std::get_if<AdapterFailure>(&short_audio);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message.rfind("Failed to read TTS audio bytes from " + cut.url() + "/v1/audio/speech: ", 0), 0u)
        << failure->message;
}

}  // namespace
}  // namespace ternivaldo::runtime
