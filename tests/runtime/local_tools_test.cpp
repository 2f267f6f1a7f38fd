/*
 * Exercises the local tool bridge end to end: the tool catalogue, the reader for request text, the
 * tools themselves and the written answer record. The fixture fills an in-memory knowledge store
 * before each test, and invoke passes that store with a tool name and arguments to
 * invoke_local_tool. The expected hit and item counts rest on the 61 items ingested there, so
 * changing that set changes the tables below. Bad arguments and a damaged store must both come
 * back as answers with an error code.
 */
#include "core/runtime/local_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common/json_writer.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/store.hpp"

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;

class LocalTools : public ::testing::Test {
protected:
    // A fatal failure here, including one raised inside ingest, makes GoogleTest skip the test
    // body, so no test runs on a null or half-filled store.
    void SetUp() override {
        auto opened = knowledge::open_knowledge_memory();
        ASSERT_TRUE(opened) << opened.error();
        store = *opened;
        // Sixty items mention the whiteboard, so limits above the search's cap of 50 show.
        for (int i = 0; i < 60; ++i) ingest("w" + std::to_string(i), "whiteboard note " + std::to_string(i));
        ingest("third", "apples and pears", {1, 0});
    }

    // Returns void because ASSERT_TRUE requires it. The macro leaves just this function, so the
    // caller goes on to its next statement.
    void ingest(std::string id, std::string content, std::vector<float> vector = {}) {
        knowledge::EvidenceIngestRequest r;
        r.id = std::move(id);
        r.source_id = "src";
        r.modality = "note";
        r.content = std::move(content);
        r.vector = std::move(vector);
        ASSERT_TRUE(knowledge::ingest_evidence(*store, r));
    }

    LocalMcpInvokeResponse invoke(std::string tool, json arguments, std::string mode = "local-only") {
        return invoke_local_tool(*store, {std::move(tool), std::move(arguments), std::move(mode)});
    }

    knowledge::KnowledgeStoreHandle store;
};

TEST_F(LocalTools, CatalogDescriptors) {
    const auto tools = local_tool_catalog();
    ASSERT_EQ(tools.size(), 3u);
    // The keys appear in alphabetical order because nlohmann::json keeps objects in a sorted map,
    // so the text does not depend on the order in which they were added.
    EXPECT_EQ(common::to_json_text(serialize_local_tool_descriptor(tools[0])),
              R"({"description":"Search local SQLite/LanceDB multimodal evidence and notes (zero egress).",)"
              R"("egressScope":"local","inputSchema":{"properties":{"query":{"type":"string"},)"
              R"("topK":{"maximum":50,"minimum":1,"type":"integer"}},"required":["query"],"type":"object"},)"
              R"("name":"tn_local_knowledge_search","requiredCapability":"embedding.encode"})");
    EXPECT_EQ(tools[1].name, "tn_local_ocr");
    EXPECT_EQ(serialize_local_tool_descriptor(tools[1])["inputSchema"],
              json::parse(R"({"properties":{"imagePath":{"type":"string"},"language":{"type":"string"}},)"
                          R"("required":["imagePath"],"type":"object"})"));
    EXPECT_EQ(tools[2].name, "tn_local_board_read");
    const json board = serialize_local_tool_descriptor(tools[2]);
    EXPECT_TRUE(board.contains("requiredCapability"));
    EXPECT_TRUE(board["requiredCapability"].is_null());
    EXPECT_EQ(board["inputSchema"],
              json::parse(R"({"properties":{"boardId":{"type":"string"},)"
                          R"("limit":{"maximum":100,"minimum":1,"type":"integer"}},"type":"object"})"));
}

TEST_F(LocalTools, RequestReader) {
    // An unknown key is ignored, an absent mode becomes local-only, and absent arguments stay null
    // instead of turning into an empty object.
    auto minimal = parse_local_mcp_invoke_request(R"({"toolName":"t","other":[1]})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(minimal->security_mode, "local-only");
    EXPECT_TRUE(minimal->arguments.is_null());
    // These texts are well-formed JSON, so the error must be of the data kind, not a syntax error.
    // A null mode is refused too: it does not count as an absent one, which would have taken the
    // default.
    for (std::string_view refused : {R"({})", R"({"toolName":"a","toolName":"b"})", R"({"toolName":1})",
                                     R"({"toolName":"a","securityMode":null})",
                                     R"({"toolName":"a","security_mode":"x","securityMode":"y","securityMode":"z"})"}) {
        auto body = parse_local_mcp_invoke_request(refused);
        ASSERT_FALSE(body) << refused;
        EXPECT_TRUE(body.error().is_data()) << refused;
    }
}

TEST_F(LocalTools, KnowledgeSearchArguments) {
    struct Case {
        json arguments;
        std::size_t hits;
    };
    // Whole numbers from 0 up are clamped to 1..50, so 0 gives 1 hit and 500 gives 50. A negative
    // number, a fraction or a string is treated as absent and gives the default of 5, so -3 does
    // not become 1.
    const Case cases[] = {
        {{{"query", "  whiteboard "}}, 5},                // trimmed; topK 5 by default
        {{{"query", "whiteboard"}, {"topK", 0}}, 1},      // 0 raised to 1
        {{{"query", "whiteboard"}, {"topK", 500}}, 50},   // lowered to 50
        {{{"query", "whiteboard"}, {"topK", 7}}, 7},
        {{{"query", "whiteboard"}, {"topK", -3}}, 5},
        {{{"query", "whiteboard"}, {"topK", 2.5}}, 5},
        {{{"query", "whiteboard"}, {"topK", "9"}}, 5},
    };
    for (const auto& c : cases) {
        const auto answer = invoke("tn_local_knowledge_search", c.arguments);
        ASSERT_TRUE(answer.ok) << c.arguments;
        EXPECT_EQ(answer.result->at("hits").size(), c.hits) << c.arguments;
        EXPECT_EQ(answer.result->at("securityMode"), "local-only");
    }
    const auto mode = invoke("tn_local_knowledge_search", {{"query", "pears"}}, "cloud-only");
    EXPECT_EQ(mode.result->at("securityMode"), "cloud-only");
    const json first = mode.result->at("hits").at(0);
    EXPECT_EQ(first["id"], "third");
    EXPECT_EQ(first, knowledge::evidence_hit_json(knowledge::search_evidence(*store, {"pears", {}, 1, true})->at(0)));

    // A query that trims to nothing (U+3000 is the ideographic space), one of the wrong type, a
    // missing one and arguments that are not an object end in the same refusal.
    for (json arguments : {json{{"query", " \u3000\t"}}, json{{"query", 5}}, json::object(), json("query"), json()}) {
        const auto refused = invoke("tn_local_knowledge_search", arguments);
        EXPECT_FALSE(refused.ok) << arguments;
        EXPECT_EQ(refused.egress_scope, "local");
        EXPECT_EQ(refused.error_code, "INVALID_ARGUMENTS");
        EXPECT_EQ(refused.error_message, "query is required");
        EXPECT_EQ(refused.result, std::nullopt);
    }
}

// Entries that are not numbers are dropped, so "a", 1, null, 0.0, true becomes [1, 0], the vector
// stored with the item "third". Replacing them with zeros would move the numbers to other
// positions.
TEST_F(LocalTools, QueryVectorKeepsItsNumbers) {
    // The vector alone decides among items whose text does not match.
    const auto answer = invoke("tn_local_knowledge_search",
                               {{"query", "zzz"}, {"topK", 1}, {"queryVector", {"a", 1, nullptr, 0.0, true}}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.result->at("hits").at(0)["id"], "third");

    const std::vector<json> values = {1, -2, 0.1, "3", nullptr, json::array({4}), 1e300, -1e300,
                                      std::numeric_limits<std::uint64_t>::max()};
    // Three of the nine values are not numbers and vanish, leaving six in their order; the string
    // "3" is not parsed and the nested array is not opened. 1e300 exceeds the float range and
    // becomes infinity, and 2^64-1 rounds to 2^64.
    const auto vector = json_to_f32_vector(values);
    ASSERT_EQ(vector.size(), 6u);
    EXPECT_EQ(vector[0], 1.0f);
    EXPECT_EQ(vector[1], -2.0f);
    EXPECT_EQ(vector[2], 0.1f);
    EXPECT_EQ(vector[3], std::numeric_limits<float>::infinity());
    EXPECT_EQ(vector[4], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(vector[5], 18446744073709551616.0f);
    EXPECT_TRUE(json_to_f32_vector({"x", json::object()}).empty());
}

TEST_F(LocalTools, BoardRead) {
    struct Case {
        json arguments;
        std::string board;
        std::size_t items;
    };
    // The limit defaults to 20, 0 is raised to 1, and 100 is within the schema but still yields
    // 50. The row for " apples " gives 20 items though one stored item mentions apples, so the
    // count follows the limit, not the number of text matches. A boardId of another type gives the
    // default board, but an empty string is kept.
    const Case cases[] = {
        {json(), "whiteboard", 20},
        {{{"limit", 0}}, "whiteboard", 1},
        {{{"limit", 100}}, "whiteboard", 50},
        {{{"limit", 3}, {"boardId", 4}}, "whiteboard", 3},
        {{{"boardId", " apples "}}, " apples ", 20},  // untrimmed
        {{{"boardId", ""}}, "", 20},
    };
    for (const auto& c : cases) {
        const auto answer = invoke("tn_local_board_read", c.arguments);
        ASSERT_TRUE(answer.ok) << c.arguments;
        EXPECT_EQ(answer.result->at("boardId"), c.board) << c.arguments;
        EXPECT_EQ(answer.result->at("source"), "local-sqlite");
        EXPECT_EQ(answer.result->at("items").size(), c.items) << c.arguments;
    }
}

TEST_F(LocalTools, Ocr) {
    const auto accepted = invoke("tn_local_ocr", {{"imagePath", "  HTTPS://not-a-url.png "}});
    ASSERT_TRUE(accepted.ok);
    EXPECT_EQ(common::to_json_text(*accepted.result),
              R"({"capability":"document.ocr","imagePath":"HTTPS://not-a-url.png",)"
              R"("recommendedModels":["pp-ocrv5-mobile","qwen3.5:4b"],"status":"dispatched-local"})");

    struct Case {
        json arguments;
        std::string_view code;
        std::string_view message;
    };
    // The blank before https in the first row shows that the path is trimmed before the remote
    // check. A path that is blank or not a string counts as missing.
    const Case cases[] = {
        {{{"imagePath", " https://x/y.png"}}, "LOCAL_SANDBOX_REMOTE_URI_FORBIDDEN",
         "tn_local_ocr only accepts local file paths, never remote URLs"},
        {{{"imagePath", "http://x"}}, "LOCAL_SANDBOX_REMOTE_URI_FORBIDDEN",
         "tn_local_ocr only accepts local file paths, never remote URLs"},
        {{{"imagePath", "  "}}, "INVALID_ARGUMENTS", "imagePath is required"},
        {{{"imagePath", json::array()}}, "INVALID_ARGUMENTS", "imagePath is required"},
    };
    for (const auto& c : cases) {
        const auto answer = invoke("tn_local_ocr", c.arguments);
        EXPECT_FALSE(answer.ok) << c.arguments;
        EXPECT_EQ(answer.egress_scope, "local");
        EXPECT_EQ(answer.error_code, c.code) << c.arguments;
        EXPECT_EQ(answer.error_message, c.message) << c.arguments;
    }
}

TEST_F(LocalTools, AnswerRecordAndUnknownTools) {
    const auto unknown = invoke("TN_LOCAL_OCR", {{"imagePath", "a.png"}});
    // Tool names match by exact case, and an unregistered name is reported with network scope. The
    // record's own fields keep a fixed order with absent ones written as null, while a nested
    // result is sorted by key.
    EXPECT_EQ(write_local_mcp_invoke_response(unknown),
              R"({"ok":false,"toolName":"TN_LOCAL_OCR","egressScope":"network","result":null,)"
              R"("errorCode":"MCP_TOOL_NOT_IN_LOCAL_SANDBOX",)"
              R"("errorMessage":"Tool 'TN_LOCAL_OCR' is not registered in the local zero-egress MCP bridge"})");
    const auto ok = invoke("tn_local_ocr", {{"imagePath", "a.png"}});
    EXPECT_EQ(write_local_mcp_invoke_response(ok),
              R"({"ok":true,"toolName":"tn_local_ocr","egressScope":"local","result":{"capability":"document.ocr",)"
              R"("imagePath":"a.png","recommendedModels":["pp-ocrv5-mobile","qwen3.5:4b"],)"
              R"("status":"dispatched-local"},"errorCode":null,"errorMessage":null})");
}

TEST_F(LocalTools, SearchErrorsAreAnswers) {
    // Losing this table makes both the search and the board read fail while the connection stays
    // open. The outcome has two layers, one from with and one from exec, and both must have
    // succeeded.
    auto dropped = store->connection.with([](sqlite::Connection& db) { return db.exec("DROP TABLE evidence_vectors"); });
    ASSERT_TRUE(dropped && dropped->has_value());
    const auto search = invoke("tn_local_knowledge_search", {{"query", "whiteboard"}});
    EXPECT_FALSE(search.ok);
    EXPECT_EQ(search.error_code, "LOCAL_KNOWLEDGE_ERROR");
    EXPECT_FALSE(search.error_message.value_or("").empty());
    const auto board = invoke("tn_local_board_read", json());
    EXPECT_FALSE(board.ok);
    EXPECT_EQ(board.error_code, "LOCAL_BOARD_READ_ERROR");
    EXPECT_EQ(board.result, std::nullopt);
}

}  // namespace
}  // namespace ternivaldo::runtime
