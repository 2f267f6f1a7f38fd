// The built-in model catalog: the local models the system knows, read from a JSON text that
// is compiled into the program, and the choice of a model for a capability and a tier.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::runtime {

struct StorageEngineConfig {
    std::string cloud;
    std::string local_metadata;
    std::string local_vector;

    bool operator==(const StorageEngineConfig&) const = default;
};

struct ModelIdentity {
    std::string id;
    std::string display_name;
    std::string version;
    std::string source;
    std::string quantization;
    std::string sha256;
    std::uint64_t size_mb = 0;

    bool operator==(const ModelIdentity&) const = default;
};

struct ModelBackends {
    std::string preferred;
    std::vector<std::string> fallbacks;
    std::uint64_t min_ram_gb = 0;
    std::vector<std::string> supported_tiers;

    bool operator==(const ModelBackends&) const = default;
};

struct ModelExecution {
    std::uint64_t memory_budget_mb = 0;
    std::string load_policy;
    bool allow_network = false;

    bool operator==(const ModelExecution&) const = default;
};

struct ModelValidation {
    std::string license;
    bool lgpl_free = false;
    bool macos_tested = false;
    bool windows_tested = false;

    bool operator==(const ModelValidation&) const = default;
};

struct ModelManifestEntry {
    ModelIdentity identity;
    std::vector<std::string> capabilities;
    ModelBackends backends;
    ModelExecution execution;
    ModelValidation validation;

    bool operator==(const ModelManifestEntry&) const = default;
};

struct ModelCatalog {
    std::string schema_version;
    StorageEngineConfig storage_engine;
    std::vector<ModelManifestEntry> models;

    bool operator==(const ModelCatalog&) const = default;
};

// The catalog text exactly as compiled into the program.
std::string_view builtin_catalog_text();

// Reads a catalog text by the strict record rules; the fault carries line and column.
std::expected<ModelCatalog, std::string> deserialize_model_catalog(std::string_view text);

// Reads and checks the built-in catalog anew: no model may carry an LGPL dependency.
std::expected<ModelCatalog, std::string> load_builtin_catalog();

// Checks a parsed catalog: "LGPL dependency forbidden: <id>" for the first offending model.
std::expected<void, std::string> check_catalog_licenses(const ModelCatalog& catalog);

// Every field present, keys in ascending byte order, lists in stored order.
nlohmann::json serialize_storage_engine_config(const StorageEngineConfig& config);
nlohmann::json serialize_model_identity(const ModelIdentity& identity);
nlohmann::json serialize_model_backends(const ModelBackends& backends);
nlohmann::json serialize_model_execution(const ModelExecution& execution);
nlohmann::json serialize_model_validation(const ModelValidation& validation);
nlohmann::json serialize_model_manifest_entry(const ModelManifestEntry& entry);
nlohmann::json serialize_model_catalog(const ModelCatalog& catalog);

// True when the list holds the capability or its one-way alias
// ("audio.tts" -> "audio.synthesize", "vision.ocr" -> "document.ocr").
bool capability_matches(const std::vector<std::string>& capabilities, std::string_view capability);

// First by preferred id, then by tier, then any model serving the capability; catalog order
// breaks ties. The result points into `catalog`.
const ModelManifestEntry* select_catalog_model(const ModelCatalog& catalog, std::string_view capability,
                                               std::string_view tier,
                                               std::optional<std::string_view> preferred_model_id);

}  // namespace ternivaldo::runtime
