// The canvas-template read store: which user a bearer token belongs to, the user's
// organization membership, and the templates an organization can see.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/poisonable_lock.hpp"
#include "core/common/sqlite.hpp"

namespace ternivaldo::templates {

// Separates the template queries from the database behind them. TemplateReadStore is the abstract
// interface, held through a shared handle, and SqliteTemplateReadStore implements it over one
// SQLite connection behind a lock. The types chain the calls: a token yields a PilotSession, whose
// two ids are the arguments of find_org_membership, and list_templates_for_org takes the org id
// again. Results come back by value as owning records, so they outlive the call.
enum class TemplateStatus { draft, trial, published, archived };
enum class TemplateVisibility { org_wide, team_only };
enum class OrgRole { admin, lead, member, compliance };

std::string_view template_status_text(TemplateStatus status);
std::string_view template_visibility_text(TemplateVisibility visibility);
std::string_view org_role_text(OrgRole role);
std::expected<TemplateStatus, std::string> parse_template_status(std::string_view text);
std::expected<OrgRole, std::string> parse_org_role(std::string_view text);

struct PilotSession {
    std::string user_id;
    std::string org_id;
};

struct OrgMembership {
    std::string user_id;
    std::string org_id;
    // The enum's zero value is admin, so a value-initialised role would be the highest one listed.
    // The explicit default keeps a half-filled record at member.
    OrgRole org_role = OrgRole::member;
    std::optional<std::string> team_id;
};

// The fields stand in the order of the array form that parse_sections_json reads; moving or
// inserting one puts the struct out of step with that form.
struct SectionDef {
    std::string section_id;
    std::optional<std::string> key;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> ai_hint;
    std::uint32_t order = 0;
    bool required = false;
    std::optional<std::uint32_t> capacity;
    std::optional<nlohmann::json> layout;
    std::optional<std::string> content;
    std::optional<std::string> color;
    std::optional<double> font_size;
};

struct CanvasTemplate {
    std::string key;
    std::string display_name;
    std::uint32_t version = 1;
    TemplateStatus status = TemplateStatus::draft;
    bool builtin = false;
    TemplateVisibility visibility = TemplateVisibility::org_wide;
    std::string underlying_type;
    std::vector<SectionDef> sections;
    std::uint32_t usage_count = 0;
    std::vector<std::string> tags;
    std::string title;
    std::string footer;
    std::string prompt_text;
    std::vector<std::string> recommend_after;
    std::string size;
    std::uint32_t grid_cols = 1;
    std::uint32_t grid_rows = 1;
    bool platform = false;
};

struct StoredCanvasTemplate {
    CanvasTemplate canvas;
    std::optional<std::string> org_id;
    // Two empty optionals compare equal, so comparing this with OrgMembership::team_id needs a
    // test for a value first, or a user without a team matches a template without an owner team.
    std::optional<std::string> owner_team_id;
};

// Reads the stored sections_json form: an array of sections, each an object or an array of
// the twelve values in field order. The error is the JSON reader's description.
std::expected<std::vector<SectionDef>, std::string> parse_sections_json(std::string_view text);

class TemplateReadStore {
public:
    virtual ~TemplateReadStore() = default;
    // Three outcomes, as for the membership lookup: an error text, an empty optional when there is
    // no record, or the record. Test both levels, because an expected that holds an empty optional
    // still tests true.
    virtual std::expected<std::optional<PilotSession>, std::string> resolve_bearer_token(
        std::string_view token) = 0;
    virtual std::expected<std::optional<OrgMembership>, std::string> find_org_membership(
        std::string_view user_id, std::string_view org_id) = 0;
    // Gets neither role nor team, so the caller picks the allowed statuses and applies any team
    // rule to the returned rows.
    virtual std::expected<std::vector<StoredCanvasTemplate>, std::string> list_templates_for_org(
        std::string_view org_id, const std::vector<TemplateStatus>& allowed) = 0;
};

using TemplateReadStoreHandle = std::shared_ptr<TemplateReadStore>;

class SqliteTemplateReadStore final : public TemplateReadStore {
public:
    explicit SqliteTemplateReadStore(sqlite::Connection db) : connection_(std::move(db)) {}

    std::expected<std::optional<PilotSession>, std::string> resolve_bearer_token(
        std::string_view token) override;
    std::expected<std::optional<OrgMembership>, std::string> find_org_membership(
        std::string_view user_id, std::string_view org_id) override;
    std::expected<std::vector<StoredCanvasTemplate>, std::string> list_templates_for_org(
        std::string_view org_id, const std::vector<TemplateStatus>& allowed) override;

    // Kept apart from the constructor, which only stores the connection and has no error result to
    // return.
    std::expected<void, std::string> init_template_schema();

private:
    // Tests fill the tables through this; nothing in the program writes to them.
    friend struct TemplateStoreTestAccess;

    PoisonableLock<sqlite::Connection> connection_;
};

// A private in-memory database with the three (empty) tables.
std::expected<std::shared_ptr<SqliteTemplateReadStore>, std::string> open_template_read_store();

}  // namespace ternivaldo::templates
