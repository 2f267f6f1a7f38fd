/*
 * Reads sessions, memberships and canvas templates from SQLite and turns rows into typed values.
 * The store's methods run their statements inside `connection_.with` and pass the outcome through
 * `or_poisoned`, so failures come back as text that names the step. Template rows pass through two
 * stages: `read_row` copies the columns as they are, then `decode_row` checks and converts them
 * once the status is known to be wanted. `open_template_read_store` creates the schema before it
 * hands out a store, since the queries cannot be prepared without the tables.
 */
#include "core/templates/store.hpp"

#include <algorithm>
#include <array>

#include "core/common/json_reader.hpp"

namespace ternivaldo::templates {

namespace {

constexpr std::string_view kLockPoisoned = "sqlite lock poisoned";

// `IF NOT EXISTS` lets the script run again on a database that already has the tables. Only
// `team_id`, `org_id` and `owner_team_id` on the membership and template tables are meant to be
// NULL, and those are read as optionals. Lists and sections are stored as JSON text and are not
// checked until a row is decoded.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pilot_sessions (
  token TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  org_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS org_memberships (
  user_id TEXT NOT NULL,
  org_id TEXT NOT NULL,
  org_role TEXT NOT NULL,
  team_id TEXT,
  PRIMARY KEY (user_id, org_id)
);
CREATE TABLE IF NOT EXISTS canvas_templates (
  id TEXT PRIMARY KEY,
  org_id TEXT,
  owner_team_id TEXT,
  template_key TEXT NOT NULL,
  display_name TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL,
  underlying_type TEXT NOT NULL,
  sections_json TEXT NOT NULL,
  usage_count INTEGER NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  title TEXT NOT NULL DEFAULT '',
  footer TEXT NOT NULL DEFAULT '',
  prompt_text TEXT NOT NULL DEFAULT '',
  recommend_after_json TEXT NOT NULL DEFAULT '[]',
  size TEXT NOT NULL DEFAULT 'A1',
  grid_cols INTEGER NOT NULL DEFAULT 12,
  grid_rows INTEGER NOT NULL DEFAULT 8,
  platform INTEGER NOT NULL DEFAULT 0
);
)sql";

// Platform templates are listed for every organization next to its own. Rows are ordered by key,
// then highest version first, and every version is returned, not just the latest. `read_row`
// fetches columns by position, so a change to this select list must be matched there.
constexpr std::string_view kListQuery =
    "SELECT org_id, owner_team_id, template_key, display_name, version, status,\n"
    "builtin, visibility, underlying_type, sections_json, usage_count, tags_json,\n"
    "title, footer, prompt_text, recommend_after_json, size, grid_cols, grid_rows, platform\n"
    "FROM canvas_templates\n"
    "WHERE org_id = ?1 OR platform = 1\n"
    "ORDER BY template_key ASC, version DESC";

// The position in the array is the numeric value of the enumerator, in both directions: text is
// looked up by casting the status to an index, and parsing casts the index back. Reordering the
// entries or the enum alone would silently swap statuses.
constexpr std::array<std::string_view, 4> kStatusTexts = {"draft", "trial", "published", "archived"};
// Tied to the order of `OrgRole` in the same way as the statuses above.
constexpr std::array<std::string_view, 4> kRoleTexts = {"admin", "lead", "member", "compliance"};

// Maps the JSON keys of a section to its members. The same key names are written by
// `section_json`, so a renamed key has to change in both places.
const common::RecordSpec<SectionDef> kSectionSpec{
    "SectionDef",
    {
        common::field("sectionId", &SectionDef::section_id),
        common::field("key", &SectionDef::key),
        common::field("name", &SectionDef::name),
        common::field("type", &SectionDef::type),
        common::field("aiHint", &SectionDef::ai_hint),
        common::field("order", &SectionDef::order),
        common::field("required", &SectionDef::required),
        common::field("capacity", &SectionDef::capacity),
        common::field("layout", &SectionDef::layout),
        common::field("content", &SectionDef::content),
        common::field("color", &SectionDef::color),
        common::field("fontSize", &SectionDef::font_size),
    }};

// A 64-bit column raised to at least `floor`, keeping the low 32 bits.
std::uint32_t clamp_u32(std::int64_t value, std::int64_t floor) {
    // With floor 1, a stored 0 or -5 becomes 1 and 7 stays 7. Raising the value first means a
    // negative number never reaches the unsigned cast, where it would turn into a huge one.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max(value, floor)));
}

// `prefix` names the column, so the error tells which of a row's JSON texts could not be read.
std::expected<std::vector<std::string>, std::string> parse_text_list(std::string_view text,
                                                                     std::string_view prefix) {
    auto list = common::read_json<std::vector<std::string>>(text);
    if (!list) return std::unexpected(std::string(prefix) + list.error().text());
    return std::move(*list);
}

// Reads the 20 columns of one row, or the database error of the first that fails.
struct RawRow {
    // These two may be NULL: a template can be without an organization or an owning team.
    std::optional<std::string> org_id, owner_team_id;
    std::string key, display_name, status, visibility, underlying_type, sections_json, tags_json,
        title, footer, prompt_text, recommend_after_json, size;
    // Integers are held at 64 bits, the width they are read at; `decode_row` narrows them or turns
    // them into flags.
    std::int64_t version = 0, builtin = 0, usage_count = 0, grid_cols = 0, grid_rows = 0,
                 platform = 0;
};

// The numbers are zero-based positions in the select list of `kListQuery`. One `error` string is
// shared by all the reads and tested once at the end, so a partly filled row is never returned.
std::expected<RawRow, std::string> read_row(const sqlite::Statement& stmt) {
    RawRow row;
    std::string error;
    sqlite::read_column(stmt.optional_text(0), row.org_id, error);
    sqlite::read_column(stmt.optional_text(1), row.owner_team_id, error);
    sqlite::read_column(stmt.text(2), row.key, error);
    sqlite::read_column(stmt.text(3), row.display_name, error);
    sqlite::read_column(stmt.int64(4), row.version, error);
    sqlite::read_column(stmt.text(5), row.status, error);
    sqlite::read_column(stmt.int64(6), row.builtin, error);
    sqlite::read_column(stmt.text(7), row.visibility, error);
    sqlite::read_column(stmt.text(8), row.underlying_type, error);
    sqlite::read_column(stmt.text(9), row.sections_json, error);
    sqlite::read_column(stmt.int64(10), row.usage_count, error);
    sqlite::read_column(stmt.text(11), row.tags_json, error);
    sqlite::read_column(stmt.text(12), row.title, error);
    sqlite::read_column(stmt.text(13), row.footer, error);
    sqlite::read_column(stmt.text(14), row.prompt_text, error);
    sqlite::read_column(stmt.text(15), row.recommend_after_json, error);
    sqlite::read_column(stmt.text(16), row.size, error);
    sqlite::read_column(stmt.int64(17), row.grid_cols, error);
    sqlite::read_column(stmt.int64(18), row.grid_rows, error);
    sqlite::read_column(stmt.int64(19), row.platform, error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return row;
}

// Takes the row by value so its strings can be moved out. The status is passed in because the
// caller has already matched the row's text against the allowed ones.
std::expected<StoredCanvasTemplate, std::string> decode_row(RawRow row, TemplateStatus status) {
    StoredCanvasTemplate stored;
    CanvasTemplate& t = stored.canvas;
    if (row.visibility == "org-wide") t.visibility = TemplateVisibility::org_wide;
    else if (row.visibility == "team-only") t.visibility = TemplateVisibility::team_only;
    else return std::unexpected("unknown template visibility: " + row.visibility);

    // The three JSON texts are parsed before anything is moved; the first that fails ends the
    // decoding, and with it the whole listing.
    auto sections = parse_sections_json(row.sections_json);
    if (!sections) return std::unexpected("parse sections_json failed: " + sections.error());
    auto tags = parse_text_list(row.tags_json, "parse tags_json failed: ");
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto recommend = parse_text_list(row.recommend_after_json, "parse recommend_after_json failed: ");
    if (!recommend) return std::unexpected(std::move(recommend.error()));

    t.key = std::move(row.key);
    t.display_name = std::move(row.display_name);
    // Version and grid sizes are raised to at least 1, while the usage count may be 0.
    t.version = clamp_u32(row.version, 1);
    t.status = status;
    t.builtin = row.builtin != 0;
    t.underlying_type = std::move(row.underlying_type);
    t.sections = std::move(*sections);
    t.usage_count = clamp_u32(row.usage_count, 0);
    t.tags = std::move(*tags);
    t.title = std::move(row.title);
    t.footer = std::move(row.footer);
    t.prompt_text = std::move(row.prompt_text);
    t.recommend_after = std::move(*recommend);
    t.size = std::move(row.size);
    t.grid_cols = clamp_u32(row.grid_cols, 1);
    t.grid_rows = clamp_u32(row.grid_rows, 1);
    t.platform = row.platform != 0;
    stored.org_id = std::move(row.org_id);
    stored.owner_team_id = std::move(row.owner_team_id);
    return stored;
}

}  // namespace

std::string_view template_status_text(TemplateStatus status) {
    return kStatusTexts[static_cast<std::size_t>(status)];
}

std::string_view template_visibility_text(TemplateVisibility visibility) {
    return visibility == TemplateVisibility::org_wide ? "org-wide" : "team-only";
}

std::string_view org_role_text(OrgRole role) { return kRoleTexts[static_cast<std::size_t>(role)]; }

// Matching is exact and case-sensitive. "published" is found at index 2 and becomes the enumerator
// with value 2.
std::expected<TemplateStatus, std::string> parse_template_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<TemplateStatus>(i);
    }
    return std::unexpected("unknown template status: " + std::string(text));
}

std::expected<OrgRole, std::string> parse_org_role(std::string_view text) {
    for (std::size_t i = 0; i < kRoleTexts.size(); ++i) {
        if (kRoleTexts[i] == text) return static_cast<OrgRole>(i);
    }
    return std::unexpected("unknown org role: " + std::string(text));
}

// Also open to callers outside the store. The error is the reader's text alone; `decode_row` adds
// the column name.
std::expected<std::vector<SectionDef>, std::string> parse_sections_json(std::string_view text) {
    auto sections = common::read_json<std::vector<SectionDef>>(text, kSectionSpec);
    if (!sections) return std::unexpected(sections.error().text());
    return std::move(*sections);
}

// Three outcomes: an error when the database fails, an empty optional when no session has this
// token, and the session otherwise. The token is the primary key, so a single step is enough.
std::expected<std::optional<PilotSession>, std::string> SqliteTemplateReadStore::resolve_bearer_token(
    std::string_view token) {
    using Result = std::expected<std::optional<PilotSession>, std::string>;
    return or_poisoned(connection_.with([&](sqlite::Connection& db) -> Result {
        auto stmt = db.prepare("SELECT user_id, org_id FROM pilot_sessions WHERE token = ?1");
        if (!stmt) return std::unexpected("prepare resolve_bearer_token failed: " + stmt.error());
        // The token is bound as a parameter, so its characters are never read as SQL.
        if (auto rc = stmt->bind_text(1, token); !rc) {
            return std::unexpected("query resolve_bearer_token failed: " + rc.error());
        }
        auto step = stmt->step();
        if (!step) return std::unexpected("read session row failed: " + step.error());
        if (*step == sqlite::Step::done) return std::nullopt;
        auto user = stmt->text(0);
        if (!user) return std::unexpected("decode user_id: " + user.error());
        auto org = stmt->text(1);
        if (!org) return std::unexpected("decode org_id: " + org.error());
        return PilotSession{std::move(*user), std::move(*org)};
    }), kLockPoisoned);
}

// The primary key covers user and organization together, so at most one row can match and one step
// settles it.
std::expected<std::optional<OrgMembership>, std::string> SqliteTemplateReadStore::find_org_membership(
    std::string_view user_id, std::string_view org_id) {
    using Result = std::expected<std::optional<OrgMembership>, std::string>;
    return or_poisoned(connection_.with([&](sqlite::Connection& db) -> Result {
        auto stmt = db.prepare(
            "SELECT org_role, team_id FROM org_memberships WHERE user_id = ?1 AND org_id = ?2");
        if (!stmt) return std::unexpected("prepare find_org_membership failed: " + stmt.error());
        auto bound = stmt->bind_text(1, user_id);
        // The second bind runs only if the first succeeded, so the single check below reports
        // whichever failed.
        if (bound) bound = stmt->bind_text(2, org_id);
        if (!bound) return std::unexpected("query find_org_membership failed: " + bound.error());
        auto step = stmt->step();
        if (!step) return std::unexpected("read membership row failed: " + step.error());
        // No row means the user is not a member, which is an ordinary answer and not an error.
        if (*step == sqlite::Step::done) return std::nullopt;
        auto role_text = stmt->text(0);
        if (!role_text) return std::unexpected("decode org_role: " + role_text.error());
        auto team = stmt->optional_text(1);
        if (!team) return std::unexpected("decode team_id: " + team.error());
        // A stored role outside the four known texts fails the lookup instead of passing for a
        // missing membership.
        auto role = parse_org_role(*role_text);
        if (!role) return std::unexpected(std::move(role.error()));
        return OrgMembership{std::string(user_id), std::string(org_id), *role, std::move(*team)};
    }), kLockPoisoned);
}

std::expected<std::vector<StoredCanvasTemplate>, std::string>
SqliteTemplateReadStore::list_templates_for_org(std::string_view org_id,
                                                const std::vector<TemplateStatus>& allowed) {
    using Result = std::expected<std::vector<StoredCanvasTemplate>, std::string>;
    // Without an allowed status no row could be kept, so the database is not touched.
    if (allowed.empty()) return std::vector<StoredCanvasTemplate>{};
    return or_poisoned(connection_.with([&](sqlite::Connection& db) -> Result {
        auto stmt = db.prepare(kListQuery);
        if (!stmt) return std::unexpected("prepare list_templates_for_org failed: " + stmt.error());
        if (auto rc = stmt->bind_text(1, org_id); !rc) {
            return std::unexpected("query list_templates_for_org failed: " + rc.error());
        }
        std::vector<StoredCanvasTemplate> out;
        while (true) {
            auto step = stmt->step();
            // Any failure in the loop drops the rows gathered so far; the caller gets the full
            // list or an error, never a part of it.
            if (!step) return std::unexpected("decode template row failed: " + step.error());
            if (*step == sqlite::Step::done) break;
            // All the columns are read before the status is looked at, so an unreadable column
            // fails the listing even for a row that would be skipped. Malformed JSON in a skipped
            // row does no harm, as it is parsed only in `decode_row`.
            auto row = read_row(*stmt);
            if (!row) return std::unexpected("decode template row failed: " + row.error());
            // Status filtering happens here, not in SQL; a row skipped for its status is not
            // inspected any further.
            auto status = std::ranges::find_if(allowed, [&](TemplateStatus s) {
                return template_status_text(s) == row->status;
            });
            // A row whose status text is unknown matches nothing in `allowed` and is passed over
            // here without an error.
            if (status == allowed.end()) continue;
            auto stored = decode_row(std::move(*row), *status);
            if (!stored) return std::unexpected(std::move(stored.error()));
            // Appending keeps the order set by the query.
            out.push_back(std::move(*stored));
        }
        return out;
    }), kLockPoisoned);
}

// Has to succeed before any of the lookups; running it again leaves existing tables and rows as
// they are.
std::expected<void, std::string> SqliteTemplateReadStore::init_template_schema() {
    using Result = std::expected<void, std::string>;
    return or_poisoned(connection_.with([](sqlite::Connection& db) -> Result {
        if (auto rc = db.exec(kSchema); !rc) {
            return std::unexpected("template schema init failed: " + rc.error());
        }
        return {};
    }), kLockPoisoned);
}

std::expected<std::shared_ptr<SqliteTemplateReadStore>, std::string> open_template_read_store() {
    // An in-memory database belongs to this one connection: it starts empty and its contents are
    // gone when the connection closes, so each call gives a separate store.
    auto db = sqlite::Connection::open(":memory:");
    if (!db) return std::unexpected("sqlite memory open failed: " + db.error());
    auto store = std::make_shared<SqliteTemplateReadStore>(std::move(*db));
    // If the schema cannot be created, the new store is dropped and only the error is returned.
    if (auto rc = store->init_template_schema(); !rc) return std::unexpected(std::move(rc.error()));
    return store;
}

}  // namespace ternivaldo::templates
