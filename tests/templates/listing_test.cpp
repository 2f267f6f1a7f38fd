/*
 * Checks list_canvas_templates from the bearer token and query up to the JSON answer. FakeStore
 * takes the place of the database and writes down each call, so a test can see which store queries
 * ran, in which order, and where a refusal ended the chain. member_store sets up one user with a
 * session and a membership, and answer turns a result or a refusal into one string that can be
 * compared whole. The status table and the JSON form are tested without a store, and the last test
 * takes the same path over a seeded SQLite store.
 */
#include "core/templates/listing.hpp"

#include <gtest/gtest.h>

#include "core/common/json_writer.hpp"
#include "tests/templates/seeded_store.hpp"

namespace ternivaldo::templates {
namespace {

// A scripted store that records every call it gets.
class FakeStore final : public TemplateReadStore {
public:
    // The transparent comparator lets find take the string_view token as it is; the memberships
    // map has none, so its lookup has to build a pair of strings.
    std::map<std::string, PilotSession, std::less<>> sessions;
    std::map<std::pair<std::string, std::string>, OrgMembership> memberships;
    std::vector<StoredCanvasTemplate> templates;
    // A set field makes the matching query fail with that text; while empty, the query answers
    // from the maps and the vector.
    std::optional<std::string> fail_resolve, fail_membership, fail_list;
    std::vector<std::string> calls;

    std::expected<std::optional<PilotSession>, std::string> resolve_bearer_token(
        std::string_view token) override {
        // The call is recorded before the scripted failure is looked at, so a failing query still
        // counts in `calls`.
        calls.push_back("resolve:" + std::string(token));
        if (fail_resolve) return std::unexpected(*fail_resolve);
        auto it = sessions.find(token);
        // An unknown token is a successful answer without a session, not an error. The code under
        // test turns the first into a 401 and the second into a 500.
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }
    std::expected<std::optional<OrgMembership>, std::string> find_org_membership(
        std::string_view user, std::string_view org) override {
        calls.push_back("membership:" + std::string(user) + "@" + std::string(org));
        if (fail_membership) return std::unexpected(*fail_membership);
        auto it = memberships.find({std::string(user), std::string(org)});
        if (it == memberships.end()) return std::nullopt;
        return it->second;
    }
    std::expected<std::vector<StoredCanvasTemplate>, std::string> list_templates_for_org(
        std::string_view org, const std::vector<TemplateStatus>& allowed) override {
        std::string call = "list:" + std::string(org);
        // The statuses are recorded in the order given, as in "list:o1,draft,trial,published", so
        // comparing `calls` also checks which status set was asked for.
        for (auto s : allowed) call += "," + std::string(template_status_text(s));
        calls.push_back(call);
        if (fail_list) return std::unexpected(*fail_list);
        std::vector<StoredCanvasTemplate> out;
        // Only the status is filtered here. Visibility and team are ignored, so team-only
        // templates reach the code under test, which has to drop them itself.
        for (const auto& t : templates) {
            if (std::ranges::find(allowed, t.canvas.status) != allowed.end()) out.push_back(t);
        }
        return out;
    }
};

// Builds a template of org o1, the org in which member_store's user is a member. Team-only
// visibility without an owner team gives a template that belongs to no team.
StoredCanvasTemplate stored(std::string key, TemplateVisibility visibility,
                            std::optional<std::string> owner_team = std::nullopt,
                            TemplateStatus status = TemplateStatus::published) {
    StoredCanvasTemplate t;
    t.canvas.key = std::move(key);
    t.canvas.visibility = visibility;
    t.canvas.status = status;
    t.org_id = "o1";
    t.owner_team_id = std::move(owner_team);
    return t;
}

FakeStore member_store(std::optional<std::string> team) {
    FakeStore store;
    // The session's own org differs from the org of the membership, so a test can tell whether
    // access follows the membership or the token.
    store.sessions["tok"] = {"u1", "o-own"};
    store.memberships[{"u1", "o1"}] = {"u1", "o1", OrgRole::member, std::move(team)};
    return store;
}

// Success gives the bare JSON, a refusal gives the HTTP status, a space and the error JSON, such
// as "401 {...}". One string therefore covers both outcomes in a case table.
std::string answer(const std::expected<std::vector<CanvasTemplate>, TemplateListingError>& r) {
    if (r) return common::to_json_text(template_list_json(*r));
    return std::to_string(r.error().http_status()) + " " +
           common::to_json_text(template_listing_error_json(r.error()));
}

// Each case pins the answer and the exact store calls behind it. An empty call list means the
// request was refused before the store was asked, and a list ending in "resolve:tok" means the
// query was refused before the membership lookup.
TEST(TemplateListing, ChecksRunInOrderAndStopAtTheFirstRefusal) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        QueryMap query;
        std::string answer;
        std::vector<std::string> calls;
    };
    const std::string no_token =
        R"(401 {"error":"UNAUTHENTICATED","message":"Bearer authorization token is required"})";
    // The calls also show trimming: "  tok " is resolved as "tok" and " o1 " is looked up as "o1".
    // A draft filter with forBinding true leaves no status to ask for, so that case succeeds with
    // an empty list and has no "list:" call. Parameter names and filter values are matched by
    // case.
    const Case cases[] = {
        {"no token", std::nullopt, {{"orgId", "o1"}}, no_token, {}},
        {"blank token", std::string(" \t "), {{"orgId", "o1"}}, no_token, {}},
        {"unknown token beats a bad query", std::string("nope"), {{"limit", "3"}},
         R"(401 {"error":"UNAUTHENTICATED","message":"Invalid or expired bearer token"})", {"resolve:nope"}},
        {"token is trimmed", std::string("  tok "), {},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"orgId is required"})", {"resolve:tok"}},
        {"blank org", std::string("tok"), {{"orgId", "  "}},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"orgId is required"})", {"resolve:tok"}},
        {"unexpected name", std::string("tok"), {{"orgId", "o1"}, {"limit", "3"}},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"unexpected query parameter: limit"})",
         {"resolve:tok"}},
        {"names are case-sensitive", std::string("tok"), {{"orgid", "o1"}},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"unexpected query parameter: orgid"})",
         {"resolve:tok"}},
        {"filter in capitals", std::string("tok"), {{"orgId", "o1"}, {"filter", "ALL"}},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"invalid filter value: ALL"})", {"resolve:tok"}},
        {"forBinding 1", std::string("tok"), {{"orgId", "o1"}, {"forBinding", "1"}},
         R"(400 {"error":"INVALID_QUERY_PARAMETER","message":"forBinding must be literal \"true\" or \"false\", got: 1"})",
         {"resolve:tok"}},
        {"the token's own org is no membership", std::string("tok"), {{"orgId", "o-own"}},
         R"(403 {"error":"NO_ORG_MEMBERSHIP","message":"Requester is not a member of the requested organization"})",
         {"resolve:tok", "membership:u1@o-own"}},
        {"empty status set skips the listing", std::string("tok"),
         {{"orgId", " o1 "}, {"filter", "draft"}, {"forBinding", "true"}}, R"({"templates":[]})",
         {"resolve:tok", "membership:u1@o1"}},
        {"default statuses", std::string("tok"), {{"orgId", "o1"}}, R"({"templates":[]})",
         {"resolve:tok", "membership:u1@o1", "list:o1,draft,trial,published"}},
    };
    for (const auto& c : cases) {
        // A new store for each case, because `calls` only grows.
        FakeStore store = member_store(std::nullopt);
        store.templates.clear();
        EXPECT_EQ(answer(list_canvas_templates(store, c.token, c.query)), c.answer) << c.name;
        EXPECT_EQ(store.calls, c.calls) << c.name;
    }
}

TEST(TemplateListing, StoreFailuresAreInternalAndStopTheChecks) {
    const std::string internal = R"(500 {"error":"INTERNAL_ERROR"})";
    // 0 fails the token lookup, 1 the membership lookup and 2 the listing.
    for (int which = 0; which < 3; ++which) {
        // All three fields have the same type, so the conditional yields the chosen field itself
        // and the assignment sets it in the store.
        FakeStore store = member_store(std::nullopt);
        (which == 0 ? store.fail_resolve : which == 1 ? store.fail_membership : store.fail_list) =
            "sqlite lock poisoned";
        auto r = list_canvas_templates(store, std::string("tok"), {{"orgId", "o1"}});
        ASSERT_FALSE(r.has_value());
        // The store's text stays in the error object for the caller, while the JSON form leaves it
        // out.
        EXPECT_EQ(r.error().message, "sqlite lock poisoned");
        EXPECT_EQ(answer(r), internal) << "the store's text is never sent";
        // The failing query must be the last one made: one call when the token lookup fails, two
        // for the membership, three for the listing.
        EXPECT_EQ(store.calls.size(), static_cast<std::size_t>(which + 1));
    }
}

// Binding keeps only the published part of what the filter allows: all becomes published, while
// draft and archived become empty. Without a filter archived templates are left out, and the "all"
// filter leaves them out too; they have to be asked for by name.
TEST(TemplateListing, StatusTable) {
    using F = TemplateFilter;
    using S = TemplateStatus;
    const std::tuple<std::optional<F>, bool, std::vector<S>> cases[] = {
        {std::nullopt, false, {S::draft, S::trial, S::published}},
        {F::all, false, {S::draft, S::trial, S::published}},
        {F::published, false, {S::published}},
        {F::draft, false, {S::draft}},
        {F::archived, false, {S::archived}},
        {std::nullopt, true, {S::published}},
        {F::all, true, {S::published}},
        {F::published, true, {S::published}},
        {F::draft, true, {}},
        {F::archived, true, {}},
    };
    for (const auto& [filter, binding, statuses] : cases) {
        EXPECT_EQ(allowed_template_statuses(filter, binding), statuses);
    }
}

// An org-wide template is listed whatever its owner team, as wide2 of team t9 shows. The orphan
// has no owner team and must stay hidden even from a member without a team, so two missing teams
// must not count as equal. The expected keys also pin that the store's order is kept.
TEST(TemplateListing, TeamOnlyTemplatesNeedTheSameTeam) {
    const std::tuple<std::optional<std::string>, std::vector<std::string>> cases[] = {
        {std::nullopt, {"wide", "wide2"}},
        {std::string("t2"), {"wide", "wide2"}},
        {std::string("t1"), {"wide", "team", "wide2"}},
    };
    for (const auto& [team, keys] : cases) {
        FakeStore store = member_store(team);
        store.templates = {stored("wide", TemplateVisibility::org_wide),
                           stored("team", TemplateVisibility::team_only, "t1"),
                           stored("orphan", TemplateVisibility::team_only),
                           stored("wide2", TemplateVisibility::org_wide, "t9")};
        auto r = list_canvas_templates(store, std::string("tok"), {{"orgId", "o1"}});
        ASSERT_TRUE(r.has_value());
        std::vector<std::string> got;
        for (const auto& t : *r) got.push_back(t.key);
        EXPECT_EQ(got, keys) << team.value_or("(no team)");
    }
}

// Two sections show what happens to unset fields: `plain` is written with capacity as null, but
// without key, type, aiHint, layout, content, color and fontSize. Object keys come out sorted at
// every depth, and a whole font size keeps its fraction as 14.0.
TEST(TemplateListing, AnswerFormOfTemplatesAndSections) {
    CanvasTemplate t;
    t.key = "k";
    t.display_name = "Board";
    t.version = 3;
    t.status = TemplateStatus::trial;
    t.visibility = TemplateVisibility::team_only;
    t.underlying_type = "board";
    t.tags = {"a"};
    t.size = "A1";
    t.grid_cols = 12;
    t.grid_rows = 8;
    SectionDef plain;
    plain.section_id = "s1";
    plain.name = "Goals";
    SectionDef full = plain;
    full.key = "key";
    full.type = "text";
    full.ai_hint = "hint";
    full.capacity = 4;
    // The keys are given out of order on purpose: z before a, and y before b, must be written as
    // a, z and b, y.
    full.layout = nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
    full.content = "body";
    full.color = "#fff";
    full.font_size = 14.0;
    t.sections = {plain, full};
    EXPECT_EQ(common::to_json_text(template_list_json({t})),
              R"({"templates":[{"builtin":false,"displayName":"Board","footer":"","gridCols":12,"gridRows":8,)"
              R"("key":"k","platform":false,"promptText":"","recommendAfter":[],"sections":[)"
              R"({"capacity":null,"name":"Goals","order":0,"required":false,"sectionId":"s1"},)"
              R"({"aiHint":"hint","capacity":4,"color":"#fff","content":"body","fontSize":14.0,"key":"key",)"
              R"("layout":{"a":{"b":3,"y":2},"z":1},"name":"Goals","order":0,"required":false,)"
              R"("sectionId":"s1","type":"text"}],"size":"A1","status":"trial","tags":["a"],"title":"",)"
              R"("underlyingType":"board","usageCount":0,"version":3,"visibility":"team-only"}]})");
}

// Of the five rows three remain. Row 2 is archived, which the "all" filter leaves out, and row 3
// belongs to team-b while the user is in team-a. Row 5 is from another org but is a platform row,
// so it is listed.
TEST(TemplateListing, EndToEndThroughTheSeededStore) {
    auto store = open_seeded_store(
        "INSERT INTO pilot_sessions VALUES ('tok', 'u1', 'o1');"
        "INSERT INTO org_memberships VALUES ('u1', 'o1', 'member', 'team-a');" +
        template_row("1", "'o1'", "brief", 2, "published", "org-wide",
                     R"([{"sectionId":"s","name":"N","order":1,"required":true,"fontSize":14}])") +
        template_row("2", "'o1'", "brief", 1, "archived") +
        template_row("3", "'o1'", "team", 1, "draft", "team-only", "[]", "'team-b'") +
        template_row("4", "'o1'", "mine", 1, "trial", "team-only", "[]", "'team-a'") +
        template_row("5", "'zz'", "shared", 1, "published", "org-wide", "[]", "NULL", 1));
    auto r = list_canvas_templates(*store, std::string("tok"), {{"orgId", "o1"}, {"filter", "all"}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto json = template_list_json(*r);
    ASSERT_EQ(json["templates"].size(), 3u);
    EXPECT_EQ(json["templates"][0]["key"], "brief");
    EXPECT_EQ(json["templates"][0]["version"], 2);
    // The row stores the integer 14, yet the answer must write it as a floating-point number.
    EXPECT_NE(common::to_json_text(json["templates"][0]["sections"]).find(R"("fontSize":14.0)"),
              std::string::npos);
    EXPECT_EQ(json["templates"][1]["key"], "mine");
    EXPECT_EQ(json["templates"][2]["key"], "shared");
    EXPECT_EQ(json["templates"][2]["platform"], true);
}

}  // namespace
}  // namespace ternivaldo::templates
