/*
 * Tests the model catalog from text to choice: the built-in text, strict reading into records,
 * writing back, selecting a model for a request, and the licence check. Most tests that need odd
 * input start from one small valid catalog and swap a fragment, so that a failure can be traced to
 * that change. The rest use the built-in catalog, whose exact size, order and model ids are fixed
 * here and must be updated along with it. Reading does not apply the licence rule; that is a
 * separate step on a loaded catalog.
 */
#include "core/runtime/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ternivaldo::runtime {
namespace {

using nlohmann::json;

// One model with the built-in catalog's field layout; tests replace pieces of it.
constexpr std::string_view kOneModel = R"({
  "schemaVersion": "2.0",
  "storageEngine": {"cloud": "c", "localMetadata": "m", "localVector": "v"},
  "models": [
    {
      "identity": {"id": "alpha", "displayName": "Alpha", "version": "1", "source": "ort://alpha",
                   "quantization": "FP16", "sha256": "pending-verification", "sizeMb": 10},
      "capabilities": ["text.generate"],
      "backends": {"preferred": "ort", "fallbacks": [], "minRamGb": 8, "supportedTiers": ["lite-8gb"]},
      "execution": {"memoryBudgetMb": 100, "loadPolicy": "on-demand", "allowNetwork": false},
      "validation": {"license": "Apache-2.0", "lgplFree": true, "macosTested": false, "windowsTested": false}
    }
  ]
})";

// Swaps the first occurrence only. If the fragment is absent, the expectation records which one,
// and replace then throws for the invalid position, so a test cannot go on with unchanged text.
std::string replaced(std::string_view from, std::string_view to) {
    std::string text(kOneModel);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// On failure this returns an empty catalog after recording the error, so callers that index into
// models must check the size first.
ModelCatalog builtin() {
    auto catalog = load_builtin_catalog();
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    return catalog.value_or(ModelCatalog{});
}

TEST(Catalog, BuiltinTextIsTheShippedLayout) {
    const auto text = builtin_catalog_text();
    // The exact byte count makes any edit to the built-in text show up here, a change of line ends
    // included.
    EXPECT_EQ(text.size(), 9843u);
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
    // Compares the first line feed with the first CRLF pair: they match only if that line feed has
    // a carriage return before it.
    EXPECT_EQ(text.find("\n", 0), text.find("\r\n", 0) + 1) << "line ends are CRLF";
}

TEST(Catalog, BuiltinLoadsAndEachLoadIsSeparate) {
    auto first = builtin();
    auto second = builtin();
    ASSERT_EQ(first.models.size(), 11u);
    EXPECT_EQ(first, second);
    // Equal contents at different addresses: each load owns its models, so changing one catalog
    // cannot alter another.
    EXPECT_NE(&first.models[0], &second.models[0]);
    EXPECT_EQ(first.schema_version, "2.0");
    EXPECT_EQ(first.storage_engine.cloud, "postgresql+pgvector");
    EXPECT_EQ(first.models.front().identity.display_name, "Qwen3.5 4B Q4（统一图文多模态主模型）");
    EXPECT_EQ(first.models.back().identity.id, "chronos-2");
    // Position is part of the expectation, since the order of models can decide a selection.
    const auto& flux = first.models[7];
    EXPECT_EQ(flux.identity.id, "flux-2-klein-4b");
    EXPECT_EQ(flux.execution.memory_budget_mb, 5200u);
    EXPECT_EQ(flux.execution.load_policy, "exclusive-gpu");
}

TEST(Catalog, SerializedFormRoundTripsWithSortedKeys) {
    const auto catalog = builtin();
    const json written = serialize_model_catalog(catalog);
    // Written keys sort; the text above is in declared order, so this is a real reorder.
    EXPECT_EQ(written.dump().substr(0, 11), R"({"models":[)");
    const json& identity = written["models"][0]["identity"];
    EXPECT_EQ(identity.begin().key(), "displayName");
    EXPECT_EQ(std::next(identity.begin()).key(), "id");
    // Sorting applies to object keys; arrays keep their order.
    EXPECT_EQ(written["models"][0]["backends"]["supportedTiers"], json({"standard-16gb", "pro-32gb", "studio-64gb"}));
    EXPECT_EQ(written["models"][0]["execution"],
              json({{"allowNetwork", false}, {"loadPolicy", "keep-warm"}, {"memoryBudgetMb", 3800}}));

    // Reading accepts the keys in any order, so the sorted form must give back an equal catalog.
    auto reread = deserialize_model_catalog(written.dump());
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, catalog);
}

// An empty expected value means that no model may be chosen.
struct SelectCase {
    std::string_view capability;
    std::string_view tier;
    std::optional<std::string_view> preferred;
    std::optional<std::string_view> expected;
};

TEST(Catalog, SelectionByCapabilityTierAndPreference) {
    // A model must offer the capability, directly or by alias. Among those, a supported tier
    // decides: text.generate gives the 2b model on lite-8gb and the 4b on standard-16gb. An
    // unknown or empty tier does not refuse the request but still yields a model. A preferred id
    // wins only if that model offers the capability, so qwen3.5:2b is passed over for
    // embedding.encode, and an unknown or empty id changes nothing. Capability names must match in
    // case and blanks.
    const SelectCase cases[] = {
        {"text.generate", "lite-8gb", {}, "qwen3.5:2b"},
        {"text.generate", "standard-16gb", {}, "qwen3.5:4b"},
        {"text.generate", "pro-32gb", {}, "qwen3.5:4b"},
        {"text.generate", "studio-64gb", {}, "qwen3.5:4b"},
        {"vision.analyze", "lite-8gb", {}, "qwen3.5:4b"},
        {"search.rerank", "lite-8gb", {}, "qwen3-reranker:0.6b"},
        {"audio.tts", "lite-8gb", {}, "qwen3-tts:0.6b"},
        {"audio.tts", "studio-64gb", {}, "qwen3-tts:0.6b"},
        {"vision.ocr", "standard-16gb", {}, "pp-ocrv5-mobile"},
        {"document.parse", "lite-8gb", {}, "pp-ocrv5-mobile"},
        {"text.generate", "studio-64gb", "qwen3.5:2b", "qwen3.5:2b"},
        {"embedding.encode", "standard-16gb", "qwen3.5:2b", "qwen3-embedding:0.6b"},
        {"text.generate", "standard-16gb", "no-such-model", "qwen3.5:4b"},
        {"text.generate", "standard-16gb", "", "qwen3.5:4b"},
        {"text.generate", "huge-128gb", {}, "qwen3.5:4b"},
        {"text.generate", "", {}, "qwen3.5:4b"},
        {"audio.diarize", "standard-16gb", {}, {}},
        {"Text.Generate", "standard-16gb", {}, {}},
        {"text.generate ", "standard-16gb", {}, {}},
    };
    const auto catalog = builtin();
    for (const auto& c : cases) {
        const auto* hit = select_catalog_model(catalog, c.capability, c.tier, c.preferred);
        // Stays empty when nothing was selected, so a null result can be compared with the
        // expected value without being dereferenced.
        std::optional<std::string_view> got;
        if (hit) got = hit->identity.id;
        EXPECT_EQ(got, c.expected) << c.capability << " / " << c.tier << " / " << c.preferred.value_or("-");
    }
}

TEST(Catalog, AliasesWorkOneWayOnly) {
    // The list is what a model declares, the second argument what is asked for. A model declaring
    // audio.synthesize serves audio.tts, but not the reverse.
    EXPECT_TRUE(capability_matches({"audio.synthesize"}, "audio.tts"));
    EXPECT_FALSE(capability_matches({"audio.tts"}, "audio.synthesize"));
    EXPECT_TRUE(capability_matches({"document.ocr"}, "vision.ocr"));
    EXPECT_FALSE(capability_matches({"vision.ocr"}, "document.ocr"));
    EXPECT_FALSE(capability_matches({}, "text.generate"));
}

TEST(Catalog, EmptyModelListLoadsAndSelectsNothing) {
    // The replaced fragment runs from the opening bracket of models to the end of the text, so the
    // closing brace has to be put back.
    auto catalog = deserialize_model_catalog(replaced(kOneModel.substr(kOneModel.find("[\n    {")), "[]\n}"));
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_TRUE(catalog->models.empty());
    EXPECT_EQ(select_catalog_model(*catalog, "text.generate", "lite-8gb", {}), nullptr);
}

TEST(Catalog, UnknownKeysAreSkippedAndNotWritten) {
    // The extra value is nested to show that a whole subtree is skipped, not just a scalar.
    auto catalog =
        deserialize_model_catalog(replaced(R"("sizeMb": 10})", R"("sizeMb": 10, "extra": {"deep": [1, null, "x"]}})"));
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_FALSE(serialize_model_catalog(*catalog)["models"][0]["identity"].contains("extra"));
}

struct BadText {
    std::string_view from;
    std::string_view to;
    std::string_view message_start;  // empty: any fault
};

TEST(Catalog, StrictReadingFaults) {
    // Sizes must be written as non-negative integers: 1e2 equals 100 but is refused for its
    // notation. Keys are case-sensitive, so SizeMb is skipped as unknown and the error is about
    // the missing sizeMb. Nothing is converted, so the string "true" does not pass for a boolean.
    const BadText cases[] = {
        {R"("sha256": "pending-verification", )", "", "missing field `sha256`"},
        {R"("pending-verification")", "null", ""},
        {R"("sizeMb": 10)", R"("sizeMb": -1)", ""},
        {R"("sizeMb": 10)", R"("sizeMb": 1.5)", ""},
        {R"("sizeMb": 10)", R"("sizeMb": 1e2)", ""},
        {R"("sizeMb": 10)", R"("SizeMb": 10)", "missing field `sizeMb`"},
        {R"("id": "alpha",)", R"("id": "alpha", "id": "beta",)", "duplicate field `id`"},
        {R"("lgplFree": true)", R"("lgplFree": "true")", ""},
        {R"(["text.generate"])", R"(["text.generate", 3])", ""},
        {R"("models": [)", R"("models": {"a": [)", ""},
    };
    for (const auto& c : cases) {
        auto result = deserialize_model_catalog(replaced(c.from, c.to));
        ASSERT_FALSE(result) << c.to;
        if (!c.message_start.empty()) {
            EXPECT_EQ(result.error().rfind(c.message_start, 0), 0u) << result.error();
        }
        // Every fault must carry its position in the text, whatever the wording before it.
        EXPECT_NE(result.error().find("line"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("column"), std::string::npos) << result.error();
    }
    auto trailing = deserialize_model_catalog(std::string(kOneModel) + " x");
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos) << trailing.error();
}

TEST(Catalog, WrongKindNamesTheRecord) {
    // The old object is moved under an unknown key, which keeps the text well-formed, so the wrong
    // kind of backends is the only fault left.
    auto result = deserialize_model_catalog(replaced(R"("backends": {)", R"("backends": 7, "x": {)"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("struct ModelBackends"), std::string::npos) << result.error();
}

TEST(Catalog, LicenceRule) {
    const std::string two_models = [] {
        std::string text(kOneModel);
        const auto start = text.find("    {\n      \"identity\"");
        const auto end = text.rfind("\n  ]");
        auto model = text.substr(start, end - start);
        auto second = model;
        second.replace(second.find("\"alpha\""), 7, "\"beta\"");
        return text.insert(end, ",\n" + second);
    }();
    // Counts occurrences from zero. The licence text stands once in each model, so 0 changes alpha
    // and 1 changes beta.
    auto with = [&](std::string_view from, std::string_view to, int occurrence) {
        std::string text = two_models;
        auto at = text.find(from);
        for (int i = 0; i < occurrence; ++i) at = text.find(from, at + 1);
        return text.replace(at, from.size(), to);
    };
    struct LicenceCase {
        std::string text;
        std::optional<std::string_view> offender;
    };
    // A harmless licence name with lgplFree set to false, to show that the flag alone is enough to
    // refuse a model.
    const std::string mit_not_free =
        with(R"("license": "Apache-2.0", "lgplFree": true)", R"("license": "MIT", "lgplFree": false)", 1);
    // The name is searched for LGPL anywhere and without regard to case, even while lgplFree is
    // true. GPL-3.0-only passes, as it lacks the leading L. The odd case starts with the single
    // character U+FB02, which full Unicode upper-casing expands to FL, so the name becomes FLGPL
    // and contains the forbidden text.
    const LicenceCase cases[] = {
        {two_models, {}},
        {mit_not_free, "beta"},
        {with("Apache-2.0", "lgpl-2.1", 0), "alpha"},
        {with("Apache-2.0", "Apache-2.0 AND LGPL-2.1", 1), "beta"},
        {with("Apache-2.0", "lgpl-3.0-only", 0), "alpha"},
        {with("Apache-2.0", "GPL-3.0-only", 0), {}},
        {with("Apache-2.0", "ﬂgpl", 0), "alpha"},
        {[&] {
             // Now both models break the rule, alpha by name and beta by flag, and the first in
             // catalog order is the one reported.
             std::string both = mit_not_free;
             return both.replace(both.find("Apache-2.0"), 10, "LGPL");
         }(),
         "alpha"},
    };
    for (const auto& c : cases) {
        auto catalog = deserialize_model_catalog(c.text);
        // A forbidden licence must not stop the catalog from loading; only the check below refuses
        // it.
        ASSERT_TRUE(catalog) << catalog.error();
        auto checked = check_catalog_licenses(*catalog);
        if (!c.offender) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "LGPL dependency forbidden: " + std::string(*c.offender));
        }
    }
}

}  // namespace
}  // namespace ternivaldo::runtime
