/*
 * Reads the compiled-in model catalog, checks its licences, writes catalogs back as JSON and picks
 * a model for a request. Loading runs in two steps: the record tables turn the text into structs,
 * then the licence check accepts or rejects the result as a whole. Selection works on a catalog
 * the caller holds and returns a pointer into it. The tables are constants and nothing is cached,
 * so every load parses the text again.
 */
#include "core/runtime/catalog.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/common/json_reader.hpp"

namespace ternivaldo::embedded {
// `extern` is needed because a const at namespace scope otherwise has internal linkage; without it
// this line would define a separate, empty view instead of naming the embedded text.
extern const std::string_view kBuiltinCatalogJson;
}

namespace ternivaldo::runtime {
namespace {

using common::field;
using common::RecordSpec;
using nlohmann::json;

// Every key is required and keys are exact; records are objects only (no array form).
const RecordSpec<StorageEngineConfig> kStorageEngine = RecordSpec<StorageEngineConfig>{
    "StorageEngineConfig",
    {field("cloud", &StorageEngineConfig::cloud), field("localMetadata", &StorageEngineConfig::local_metadata),
     field("localVector",
           &StorageEngineConfig::local_vector)}}.objects_only();

// The keys here and in the matching serialize function are the same set. Rename or add one in both
// places, or written catalogs can no longer be read back.
const RecordSpec<ModelIdentity> kIdentity = RecordSpec<ModelIdentity>{
    "ModelIdentity",
    {field("id", &ModelIdentity::id), field("displayName", &ModelIdentity::display_name),
     field("version", &ModelIdentity::version), field("source", &ModelIdentity::source),
     field("quantization", &ModelIdentity::quantization), field("sha256", &ModelIdentity::sha256),
     field("sizeMb", &ModelIdentity::size_mb)}}.objects_only();

const RecordSpec<ModelBackends> kBackends = RecordSpec<ModelBackends>{
    "ModelBackends",
    {field("preferred", &ModelBackends::preferred), field("fallbacks", &ModelBackends::fallbacks),
     field("minRamGb", &ModelBackends::min_ram_gb),
     field("supportedTiers",
           &ModelBackends::supported_tiers)}}.objects_only();

const RecordSpec<ModelExecution> kExecution = RecordSpec<ModelExecution>{
    "ModelExecution",
    {field("memoryBudgetMb", &ModelExecution::memory_budget_mb), field("loadPolicy", &ModelExecution::load_policy),
     field("allowNetwork",
           &ModelExecution::allow_network)}}.objects_only();

const RecordSpec<ModelValidation> kValidation = RecordSpec<ModelValidation>{
    "ModelValidation",
    {field("license", &ModelValidation::license), field("lgplFree", &ModelValidation::lgpl_free),
     field("macosTested", &ModelValidation::macos_tested),
     field("windowsTested",
           &ModelValidation::windows_tested)}}.objects_only();

// Nested records name the table that reads them. Objects in one source file are initialized from
// top to bottom, so the tables used here must stay above this one, and this one above kCatalog.
const RecordSpec<ModelManifestEntry> kEntry = RecordSpec<ModelManifestEntry>{
    "ModelManifestEntry",
    {field("identity", &ModelManifestEntry::identity, kIdentity),
     field("capabilities", &ModelManifestEntry::capabilities),
     field("backends", &ModelManifestEntry::backends, kBackends),
     field("execution", &ModelManifestEntry::execution, kExecution),
     field("validation", &ModelManifestEntry::validation,
           kValidation)}}.objects_only();

const RecordSpec<ModelCatalog> kCatalog = RecordSpec<ModelCatalog>{
    "ModelCatalog",
    {field("schemaVersion", &ModelCatalog::schema_version),
     field("storageEngine", &ModelCatalog::storage_engine, kStorageEngine),
     field("models", &ModelCatalog::models,
           kEntry)}}.objects_only();

// Full Unicode upper-case mapping, so "ﬂgpl" is caught as well as "lgpl".
std::string upper_case(std::string_view text) {
    // ICU takes a 32-bit length, hence the cast. The root locale keeps the mapping the same
    // whatever language the machine is set to.
    auto upper = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    return out;
}

// Unaliased names come back unchanged. The view refers either to a literal or to the caller's
// text, so it must not outlive the argument.
std::string_view capability_alias(std::string_view capability) {
    if (capability == "audio.tts") return "audio.synthesize";
    if (capability == "vision.ocr") return "document.ocr";
    return capability;
}

bool lists(const std::vector<std::string>& items, std::string_view value) {
    return std::ranges::find(items, value) != items.end();
}

}  // namespace

std::string_view builtin_catalog_text() { return embedded::kBuiltinCatalogJson; }

std::expected<ModelCatalog, std::string> deserialize_model_catalog(std::string_view text) {
    auto catalog = common::read_json_record(text, kCatalog);
    if (!catalog) return std::unexpected(catalog.error().text());
    return std::move(*catalog);
}

std::expected<void, std::string> check_catalog_licenses(const ModelCatalog& catalog) {
    for (const auto& model : catalog.models) {
        // Either sign is enough to reject: a false `lgplFree` beside the licence "MIT" fails, and
        // so does a true `lgplFree` beside "lgpl-2.1", since the upper-cased text contains "LGPL".
        // A catalog without models passes.
        if (!model.validation.lgpl_free || upper_case(model.validation.license).find("LGPL") != std::string::npos)
            return std::unexpected("LGPL dependency forbidden: " + model.identity.id);
    }
    return {};
}

std::expected<ModelCatalog, std::string> load_builtin_catalog() {
    auto catalog = deserialize_model_catalog(builtin_catalog_text());
    // Parse faults gain the "invalid catalog: " prefix, while licence faults pass through as
    // worded by the check, so the two can be told apart by their text.
    if (!catalog) return std::unexpected("invalid catalog: " + catalog.error());
    if (auto checked = check_catalog_licenses(*catalog); !checked) return std::unexpected(checked.error());
    return catalog;
}

json serialize_storage_engine_config(const StorageEngineConfig& config) {
    // The JSON library's default object type sorts its keys, so output order does not depend on
    // the order written in these serializers.
    return {{"cloud", config.cloud}, {"localMetadata", config.local_metadata}, {"localVector", config.local_vector}};
}

json serialize_model_identity(const ModelIdentity& identity) {
    return {{"displayName", identity.display_name},
            {"id", identity.id},
            {"quantization", identity.quantization},
            {"sha256", identity.sha256},
            {"sizeMb", identity.size_mb},
            {"source", identity.source},
            {"version", identity.version}};
}

json serialize_model_backends(const ModelBackends& backends) {
    return {{"fallbacks", backends.fallbacks},
            {"minRamGb", backends.min_ram_gb},
            {"preferred", backends.preferred},
            {"supportedTiers", backends.supported_tiers}};
}

json serialize_model_execution(const ModelExecution& execution) {
    return {{"allowNetwork", execution.allow_network},
            {"loadPolicy", execution.load_policy},
            {"memoryBudgetMb", execution.memory_budget_mb}};
}

json serialize_model_validation(const ModelValidation& validation) {
    return {{"lgplFree", validation.lgpl_free},
            {"license", validation.license},
            {"macosTested", validation.macos_tested},
            {"windowsTested", validation.windows_tested}};
}

json serialize_model_manifest_entry(const ModelManifestEntry& entry) {
    return {{"backends", serialize_model_backends(entry.backends)},
            {"capabilities", entry.capabilities},
            {"execution", serialize_model_execution(entry.execution)},
            {"identity", serialize_model_identity(entry.identity)},
            {"validation", serialize_model_validation(entry.validation)}};
}

json serialize_model_catalog(const ModelCatalog& catalog) {
    // Starting from an explicit array makes an empty catalog serialize as [], where a
    // default-constructed value would give null.
    json models = json::array();
    for (const auto& entry : catalog.models) models.push_back(serialize_model_manifest_entry(entry));
    return {{"models", std::move(models)},
            {"schemaVersion", catalog.schema_version},
            {"storageEngine", serialize_storage_engine_config(catalog.storage_engine)}};
}

bool capability_matches(const std::vector<std::string>& capabilities, std::string_view capability) {
    const auto alias = capability_alias(capability);
    // The alias applies to the request, not to the list: asking for "audio.tts" matches a model
    // listing "audio.synthesize", but asking for "audio.synthesize" does not match one listing
    // just "audio.tts". Comparison is exact and case-sensitive.
    return std::ranges::any_of(capabilities,
                               [&](const std::string& item) { return item == capability || item == alias; });
}

// Makes up to three passes, each with a looser condition. Say A and B both serve the capability, A
// for tier "low" and B for "high". Tier "high" picks B, preferred id "A" picks A despite the tier,
// and tier "mid" falls through to A as the first in the catalog. Null means that no model serves
// the capability. The pointer is valid only while the catalog lives and its model list is
// unchanged.
const ModelManifestEntry* select_catalog_model(const ModelCatalog& catalog, std::string_view capability,
                                               std::string_view tier,
                                               std::optional<std::string_view> preferred_model_id) {
    // The capability test is part of every pass, so neither a preferred id nor a tier can bring
    // back a model that does not serve the request.
    auto first = [&](auto&& qualifies) -> const ModelManifestEntry* {
        for (const auto& entry : catalog.models)
            if (capability_matches(entry.capabilities, capability) && qualifies(entry)) return &entry;
        return nullptr;
    };
    if (preferred_model_id) {
        // An unknown id, or one whose model lacks the capability, is not an error; the search goes
        // on by tier.
        if (auto* hit = first([&](const ModelManifestEntry& e) { return e.identity.id == *preferred_model_id; }))
            return hit;
    }
    if (auto* hit = first([&](const ModelManifestEntry& e) { return lists(e.backends.supported_tiers, tier); }))
        return hit;
    return first([](const ModelManifestEntry&) { return true; });
}

}  // namespace ternivaldo::runtime
