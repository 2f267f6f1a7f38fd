/*
 * Checks the SQLite template store and parse_sections_json. Each store test opens a fresh store,
 * fills it with plain SQL where it needs rows, and reads back through the token, membership and
 * listing queries. Together they pin exact matching, list order, how odd column values are read,
 * and which faults fail a whole listing. The last test breaks the connection's lock to see which
 * calls still answer.
 */
#include "core/templates/store.hpp"

#include <gtest/gtest.h>

#include "tests/templates/seeded_store.hpp"

namespace ternivaldo::templates {
namespace {

// The order, fault and lock tests seed only draft rows, so with this set the status never hides a
// row and the other rules decide.
const std::vector<TemplateStatus> kAll = {TemplateStatus::draft, TemplateStatus::trial,
                                          TemplateStatus::published, TemplateStatus::archived};

// Writes each entry as key/version, such as "a/3", so one comparison covers both the selection and
// the order.
std::vector<std::string> keys_and_versions(const std::vector<StoredCanvasTemplate>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.canvas.key + "/" + std::to_string(t.canvas.version));
    return out;
}

TEST(TemplateStore, FreshStoreIsEmpty) {
    auto store = open_template_read_store();
    ASSERT_TRUE(store.has_value()) << store.error();
    // Finding nothing is a value, not an error: value() would throw here if the query had failed.
    EXPECT_EQ((*store)->resolve_bearer_token("any").value(), std::nullopt);
    EXPECT_FALSE((*store)->find_org_membership("u", "o").value().has_value());
    EXPECT_TRUE((*store)->list_templates_for_org("o", kAll).value().empty());
}

TEST(TemplateStore, TokensAndMembershipsMatchExactly) {
    auto store = open_seeded_store(
        "INSERT INTO pilot_sessions VALUES ('tok-A', 'u1', 'o1');"
        "INSERT INTO org_memberships VALUES ('u1', 'o1', 'lead', 'team-9');"
        "INSERT INTO org_memberships VALUES ('u1', 'o2', 'member', NULL);"
        "INSERT INTO org_memberships VALUES ('u1', 'o3', 'Admin', NULL);");
    auto session = store->resolve_bearer_token("tok-A").value();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user_id, "u1");
    EXPECT_EQ(session->org_id, "o1");
    // The store compares the token as given, by case and with its spaces. Trimming is done
    // earlier, by list_canvas_templates.
    for (std::string_view near : {"tok-a", " tok-A", "tok-A ", ""}) {
        EXPECT_FALSE(store->resolve_bearer_token(near).value().has_value()) << near;
    }

    auto lead = store->find_org_membership("u1", "o1").value();
    ASSERT_TRUE(lead.has_value());
    EXPECT_EQ(lead->org_role, OrgRole::lead);
    EXPECT_EQ(lead->team_id, "team-9");
    auto member = store->find_org_membership("u1", "o2").value();
    ASSERT_TRUE(member.has_value());
    // A NULL team column becomes an empty optional, not an empty string.
    EXPECT_FALSE(member->team_id.has_value());
    EXPECT_FALSE(store->find_org_membership("u1", "o9").value().has_value());

    // A role text that is not known fails the lookup, unlike the missing membership above, which
    // is an empty success. The match is by case, so 'Admin' is unknown.
    auto capital = store->find_org_membership("u1", "o3");
    ASSERT_FALSE(capital.has_value());
    EXPECT_EQ(capital.error(), "unknown org role: Admin");
}

TEST(TemplateStore, ListsOwnAndPlatformRowsByKeyThenNewestVersion) {
    auto store = open_seeded_store(
        template_row("1", "'o1'", "a", 1, "draft") + template_row("2", "'o1'", "a", 3, "draft") +
        template_row("3", "'o1'", "B", 2, "draft") +
        template_row("4", "'other'", "p", 1, "draft", "org-wide", "[]", "NULL", 1) +
        template_row("5", "'other'", "q", 1, "draft", "org-wide", "[]", "NULL", 2) +
        template_row("6", "NULL", "r", 1, "draft", "org-wide", "[]", "NULL", 0) +
        template_row("7", "NULL", "s", 1, "draft", "org-wide", "[]", "NULL", 1));
    auto list = store->list_templates_for_org("o1", kAll);
    ASSERT_TRUE(list.has_value()) << list.error();
    // Upper case sorts first; platform 2 is not a platform row; a NULL org only via platform 1.
    EXPECT_EQ(keys_and_versions(*list), (std::vector<std::string>{"B/2", "a/3", "a/1", "p/1", "s/1"}));
    // Rows 4 and 5 belong to this org, so the platform value 2 of row 5 does not matter here. Row
    // 6 has neither an org nor platform 1 and appears in neither list.
    EXPECT_EQ(keys_and_versions(store->list_templates_for_org("other", kAll).value()),
              (std::vector<std::string>{"p/1", "q/1", "s/1"}));
}

// Values below the minimum are raised: versions 0 and -5 become 1, a usage count of -3 becomes 0
// and a grid of 0 columns becomes 1. Too large a value is cut instead: 4294967301 is 2^32 + 5, so
// 5 rows remain. Flags are true for 7 and 2 as well as for 1.
TEST(TemplateStore, IntegerColumnsAreClampedAndStatusesFiltered) {
    auto store = open_seeded_store(
        template_row("1", "'o'", "k", 0, "published") +
        "UPDATE canvas_templates SET usage_count = -3, grid_cols = 0, grid_rows = 4294967301, "
        "builtin = 7, platform = 2, tags_json = '[\"x\",\"y\"]', recommend_after_json = '[\"z\"]' "
        "WHERE id = '1';" +
        template_row("2", "'o'", "k2", -5, "trial") + template_row("3", "'o'", "k3", 1, "Published") +
        template_row("4", "'o'", "k4", 1, "archived", "nobody-sees-this"));
    auto list = store->list_templates_for_org("o", {TemplateStatus::published, TemplateStatus::trial});
    ASSERT_TRUE(list.has_value()) << list.error();
    // The archived row also has a visibility that would fail the listing if it were decoded, so a
    // successful result shows that the status filter comes first.
    ASSERT_EQ(list->size(), 2u) << "the capitalised status is skipped, the archived row never read";
    const auto& t = (*list)[0].canvas;
    EXPECT_EQ(t.version, 1u);
    EXPECT_EQ(t.usage_count, 0u);
    EXPECT_EQ(t.grid_cols, 1u);
    EXPECT_EQ(t.grid_rows, 5u) << "low 32 bits of the 64-bit value";
    EXPECT_TRUE(t.builtin);
    // The flag is read as true for 2, although the selection of rows from other orgs accepts only
    // 1. This row is listed because its own org was asked for.
    EXPECT_TRUE(t.platform);
    EXPECT_EQ(t.status, TemplateStatus::published);
    EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(t.recommend_after, (std::vector<std::string>{"z"}));
    // Neither template_row nor the UPDATE sets a size, so this is the default.
    EXPECT_EQ(t.size, "A1");
    EXPECT_EQ((*list)[0].org_id, "o");
    EXPECT_EQ((*list)[1].canvas.version, 1u);
    EXPECT_EQ((*list)[1].canvas.status, TemplateStatus::trial);

    EXPECT_TRUE(store->list_templates_for_org("o", {}).value().empty());
}

// One bad row is enough to lose the listing, even though the row before it is good. This differs
// from an unknown status, which only drops its own row.
TEST(TemplateStore, RowFaultsFailTheWholeListing) {
    struct Case {
        std::string mutation;
        std::string prefix;
    };
    // x'41' is a blob, and a blob is refused for the title even though its byte is a letter. The
    // JSON columns must be complete documents of the right shape: an empty text, an object in
    // place of an array, a number among the tags and text after the closing bracket each fail.
    const Case cases[] = {
        {"UPDATE canvas_templates SET version = 2.5", "decode template row failed: "},
        {"UPDATE canvas_templates SET version = 'three'", "decode template row failed: "},
        {"UPDATE canvas_templates SET title = x'41'", "decode template row failed: "},
        {"UPDATE canvas_templates SET visibility = 'public'", "unknown template visibility: public"},
        {"UPDATE canvas_templates SET sections_json = ''", "parse sections_json failed: "},
        {"UPDATE canvas_templates SET sections_json = '{}'", "parse sections_json failed: "},
        {"UPDATE canvas_templates SET tags_json = '[\"a\", 1]'", "parse tags_json failed: "},
        {"UPDATE canvas_templates SET recommend_after_json = '[] x'", "parse recommend_after_json failed: "},
    };
    for (const auto& c : cases) {
        // The mutation gets its WHERE clause here, so it changes row 2 only. Key "good" sorts
        // before "k", so the intact row comes first in the listing.
        auto store = open_seeded_store(template_row("1", "'o'", "good", 1, "draft") +
                                       template_row("2", "'o'", "k", 1, "draft") + c.mutation +
                                       " WHERE id = '2';");
        auto list = store->list_templates_for_org("o", kAll);
        ASSERT_FALSE(list.has_value()) << c.mutation;
        EXPECT_TRUE(list.error().starts_with(c.prefix)) << list.error();
    }
}

// A section may be an object with named fields or an array of twelve values in fixed order. In the
// object form null counts as absent, an unknown field such as "extra" is ignored, and the integer
// 14 is accepted as a font size.
TEST(TemplateStore, SectionsReadInBothForms) {
    auto object = parse_sections_json(
        R"([{"sectionId":"s1","name":"Goals","order":2,"required":true,"capacity":null,)"
        R"("layout":null,"extra":{"deep":[1,2]},"color":"#fff","fontSize":14}])");
    ASSERT_TRUE(object.has_value()) << object.error();
    ASSERT_EQ(object->size(), 1u);
    const auto& s = object->front();
    EXPECT_EQ(s.section_id, "s1");
    EXPECT_EQ(s.order, 2u);
    EXPECT_TRUE(s.required);
    EXPECT_FALSE(s.capacity.has_value());
    EXPECT_FALSE(s.layout.has_value());
    EXPECT_EQ(s.font_size, 14.0);
    EXPECT_EQ(s.color, "#fff");

    auto array = parse_sections_json(
        R"([["s1","k","Goals","text","hint",2,true,5,{"b":1,"a":[2]},"body","#fff",1.5]])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->front().key, "k");
    EXPECT_EQ(array->front().capacity, 5u);
    // The comparison is by content, so the order of the keys in the input does not matter.
    EXPECT_EQ(array->front().layout, (nlohmann::json{{"a", {2}}, {"b", 1}}));
    EXPECT_EQ(array->front().font_size, 1.5);

    EXPECT_TRUE(parse_sections_json("[]").value().empty());
}

// The order field must fit 32 unsigned bits: 4294967296 is one above the largest value and -1 is
// below the smallest. The array form is refused with 11 values as well as with 13.
TEST(TemplateStore, SectionFaultsNameWhatIsWrong) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"([{"name":"n","order":1,"required":true}])", "missing field `sectionId`"},
        {R"([{"sectionId":"s","name":"n","required":true}])", "missing field `order`"},
        {R"([{"sectionId":"s","name":"n","order":1}])", "missing field `required`"},
        {R"([{"sectionId":"s","sectionId":"t","name":"n","order":1,"required":true}])",
         "duplicate field `sectionId`"},
        {R"([{"sectionId":"s","name":"n","order":1.5,"required":true}])", "floating point"},
        {R"([{"sectionId":"s","name":"n","order":4294967296,"required":true}])", "u32"},
        {R"([{"sectionId":"s","name":"n","order":-1,"required":true}])", "u32"},
        {R"([["s","k","n","t","h",1,true,5,null,"c","#fff"]])", "invalid length 11"},
        {R"([["s","k","n","t","h",1,true,5,null,"c","#fff"]])", "struct SectionDef with 12 elements"},
        {R"([["s","k","n","t","h",1,true,5,null,"c","#fff",1,"extra"]])", ""},
        {R"(["just text"])", "struct SectionDef"},
    };
    for (auto [text, needle] : cases) {
        auto parsed = parse_sections_json(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The case with 13 values has an empty needle, which is found in any text, so for it only
        // the failure itself is checked.
        EXPECT_NE(parsed.error().find(needle), std::string::npos) << parsed.error();
    }
}

TEST(TemplateStore, APoisonedLockFailsEveryQueryButTheEmptyListing) {
    auto store = open_seeded_store(template_row("1", "'o'", "k", 1, "draft"));
    // Must come after the seeding, which needs the same connection. The schema call below fails as
    // well, so running it again does not bring the store back.
    TemplateStoreTestAccess::poison(*store);
    EXPECT_EQ(store->resolve_bearer_token("t").error(), "sqlite lock poisoned");
    EXPECT_EQ(store->find_org_membership("u", "o").error(), "sqlite lock poisoned");
    EXPECT_EQ(store->list_templates_for_org("o", kAll).error(), "sqlite lock poisoned");
    EXPECT_EQ(store->init_template_schema().error(), "sqlite lock poisoned");
    // An empty status set never takes the lock.
    EXPECT_TRUE(store->list_templates_for_org("o", {}).value().empty());
}

}  // namespace
}  // namespace ternivaldo::templates
