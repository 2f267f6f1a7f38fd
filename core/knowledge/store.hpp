// The knowledge database: one SQLite file per user (or a private in-memory database), opened
// once at gateway start and shared by every knowledge and benchmark operation.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env.hpp"
#include "core/common/poisonable_lock.hpp"
#include "core/common/sqlite.hpp"

namespace ternivaldo::knowledge {

inline constexpr std::string_view kLockPoisoned = "sqlite lock poisoned";
inline constexpr std::string_view kStorageFile = "file";
inline constexpr std::string_view kStorageMemory = "memory";

struct KnowledgeStore {
    KnowledgeStore(std::optional<std::string> path, std::string_view mode, sqlite::Connection db)
        : db_path(std::move(path)), storage_mode(mode), connection(std::move(db)) {}

    std::optional<std::string> db_path;  // absent for an in-memory database
    std::string storage_mode;            // kStorageFile or kStorageMemory
    PoisonableLock<sqlite::Connection> connection;
};

using KnowledgeStoreHandle = std::shared_ptr<KnowledgeStore>;

// TERNIVALDO_DATA_DIR, else the user's folder's ".ternivaldo", else the temporary folder's
// "ternivaldo"; the file in each is "knowledge.sqlite".
std::filesystem::path default_knowledge_db_path(const EnvLookup& env = process_env);

// The folder that default_knowledge_db_path falls back to under the temporary folder.
std::filesystem::path knowledge_temp_fallback_dir(const EnvLookup& env = process_env);

// ":memory:" (compared as a path) opens a private in-memory database, anything else a file.
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_store(
    const std::filesystem::path& path);
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_file(
    const std::filesystem::path& path);
std::expected<KnowledgeStoreHandle, std::string> open_knowledge_memory();
std::expected<void, std::string> init_knowledge_schema(KnowledgeStore& store);

bool is_memory_path(const std::filesystem::path& path);

}  // namespace ternivaldo::knowledge
