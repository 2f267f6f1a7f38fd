// Fills the template read store's tables for tests; the program itself never writes to them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/templates/store.hpp"

namespace ternivaldo::templates {

struct TemplateStoreTestAccess {
    // Two results are nested, the outer from `with` and the inner from `exec`, and both must hold.
    // A failed ASSERT_TRUE returns from this function only, so the caller carries on with the test
    // already marked as failed.
    static void exec(SqliteTemplateReadStore& store, const std::string& sql) {
        auto rc = store.connection_.with([&](sqlite::Connection& db) { return db.exec(sql.c_str()); });
        ASSERT_TRUE(rc.has_value() && rc->has_value()) << sql;
    }
    // Lets an exception escape while the connection is in use, after which the store's queries
    // answer "sqlite lock poisoned".
    static void poison(SqliteTemplateReadStore& store) {
        EXPECT_THROW((void)store.connection_.with([](sqlite::Connection&) {
            throw std::runtime_error("escaped mid-operation");
        }), std::runtime_error);
    }
};

inline std::shared_ptr<SqliteTemplateReadStore> open_seeded_store(const std::string& sql) {
    auto store = open_template_read_store();
    // ASSERT macros need a void function, so a failed open is thrown instead.
    if (!store) throw std::runtime_error(store.error());
    TemplateStoreTestAccess::exec(**store, sql);
    return *store;
}

// A template row with every column given; `extra` overrides columns by name after the values.
inline std::string template_row(std::string id, std::string org, std::string key, int version,
                                std::string status, std::string visibility = "org-wide",
                                std::string sections = "[]", std::string owner_team = "NULL",
                                int platform = 0) {
    // `org` and `owner_team` go in unquoted, so pass "'o1'" or "NULL"; the other texts are quoted
    // here. The closing semicolon lets rows be joined with +.
    return "INSERT INTO canvas_templates (id, org_id, owner_team_id, template_key, display_name, "
           "version, status, visibility, underlying_type, sections_json, platform) VALUES ('" +
           id + "', " + org + ", " + owner_team + ", '" + key + "', 'Name " + id + "', " +
           std::to_string(version) + ", '" + status + "', '" + visibility + "', 'board', '" +
           sections + "', " + std::to_string(platform) + ");";
}

}  // namespace ternivaldo::templates
