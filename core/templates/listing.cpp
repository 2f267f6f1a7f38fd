/*
 * Answers a canvas-template listing request in stages, each of which can end it with a
 * `TemplateListingError`. `list_canvas_templates` turns the token into a user, the query into an
 * organization and a set of statuses, and the user and organization into a membership, which then
 * decides what is kept of the store's rows. The error type maps its kind to a code and an HTTP
 * status, and the JSON functions at the end shape the answer bodies. No state is held here; the
 * data comes from the `TemplateReadStore` passed in.
 */
#include "core/templates/listing.hpp"

#include <algorithm>

#include "core/common/text.hpp"

namespace ternivaldo::templates {

namespace {

using Kind = TemplateListingError::Kind;

TemplateListingError invalid_query(std::string message) {
    return {Kind::invalid_query, std::move(message)};
}

TemplateListingError internal(std::string message) { return {Kind::internal, std::move(message)}; }

// A template that is not org-wide needs both team ids present and equal. The presence checks
// matter because two empty optionals would compare equal, which would show a template without an
// owner team to members without a team.
bool member_may_see(const OrgMembership& member, const StoredCanvasTemplate& stored) {
    if (stored.canvas.visibility == TemplateVisibility::org_wide) return true;
    return member.team_id && stored.owner_team_id && *member.team_id == *stored.owner_team_id;
}

}  // namespace

std::string_view TemplateListingError::code() const {
    switch (kind) {
        case Kind::invalid_query: return "INVALID_QUERY_PARAMETER";
        case Kind::unauthenticated: return "UNAUTHENTICATED";
        case Kind::not_a_member: return "NO_ORG_MEMBERSHIP";
        case Kind::internal: return "INTERNAL_ERROR";
    }
    // Reached only when `kind` holds a value outside the enumerators; it is then reported as an
    // internal error, as in `http_status`.
    return "INTERNAL_ERROR";
}

int TemplateListingError::http_status() const {
    switch (kind) {
        case Kind::invalid_query: return 400;
        case Kind::unauthenticated: return 401;
        case Kind::not_a_member: return 403;
        case Kind::internal: return 500;
    }
    return 500;
}

// Unknown names are refused before any value is looked at, so a misspelt parameter is reported
// instead of ignored. The map is sorted, so with several unknown names the message gives the first
// in key order.
std::expected<TemplateQuery, TemplateListingError> parse_template_query(const QueryMap& query) {
    if (query.empty()) return std::unexpected(invalid_query("orgId is required"));
    for (const auto& [name, value] : query) {
        if (name != "orgId" && name != "filter" && name != "forBinding") {
            return std::unexpected(invalid_query("unexpected query parameter: " + name));
        }
    }
    TemplateQuery parsed;
    if (auto org = query.find("orgId"); org != query.end()) parsed.org_id = common::trim(org->second);
    // One check covers both a missing `orgId` and one that is only white space, since trimming
    // leaves either empty.
    if (parsed.org_id.empty()) return std::unexpected(invalid_query("orgId is required"));

    // Values are compared exactly, without trimming or case folding, so "Draft" is refused. A
    // missing filter stays unset and is treated as `all` by `allowed_template_statuses`.
    if (auto filter = query.find("filter"); filter != query.end()) {
        const std::string& v = filter->second;
        if (v == "all") parsed.filter = TemplateFilter::all;
        else if (v == "published") parsed.filter = TemplateFilter::published;
        else if (v == "draft") parsed.filter = TemplateFilter::draft;
        else if (v == "archived") parsed.filter = TemplateFilter::archived;
        else return std::unexpected(invalid_query("invalid filter value: " + v));
    }
    if (auto binding = query.find("forBinding"); binding != query.end()) {
        const std::string& v = binding->second;
        if (v == "true") parsed.for_binding = true;
        else if (v == "false") parsed.for_binding = false;
        else {
            return std::unexpected(
                invalid_query("forBinding must be literal \"true\" or \"false\", got: " + v));
        }
    }
    return parsed;
}

// The result is the overlap of what the purpose permits and what the filter asks for, in the order
// of `base`. Filter `draft` with `for_binding` true overlaps {published} with {draft} and gives an
// empty list, which means nothing can match and is not an error.
std::vector<TemplateStatus> allowed_template_statuses(std::optional<TemplateFilter> filter,
                                                      bool for_binding) {
    using S = TemplateStatus;
    const std::vector<S> base = for_binding ? std::vector<S>{S::published}
                                            : std::vector<S>{S::draft, S::trial, S::published, S::archived};
    std::vector<S> wanted;
    switch (filter.value_or(TemplateFilter::all)) {
        case TemplateFilter::published: wanted = {S::published}; break;
        case TemplateFilter::draft: wanted = {S::draft}; break;
        case TemplateFilter::archived: wanted = {S::archived}; break;
        // `all` leaves out archived templates, which appear only when asked for by name. It is
        // also the only filter that lets trial templates through.
        case TemplateFilter::all: wanted = {S::draft, S::trial, S::published}; break;
    }
    std::vector<S> out;
    std::ranges::copy_if(base, std::back_inserter(out),
                         [&](S s) { return std::ranges::find(wanted, s) != wanted.end(); });
    return out;
}

// The token is checked before the query is parsed, so a caller without a valid session gets 401
// even when the query is malformed too. Membership comes after parsing because it needs the
// organization id.
std::expected<std::vector<CanvasTemplate>, TemplateListingError> list_canvas_templates(
    TemplateReadStore& store, const std::optional<std::string>& bearer_token, const QueryMap& query) {
    const std::string_view token = bearer_token ? common::trim(*bearer_token) : std::string_view();
    if (token.empty()) {
        return std::unexpected(
            TemplateListingError{Kind::unauthenticated, "Bearer authorization token is required"});
    }
    auto session = store.resolve_bearer_token(token);
    // The outer `expected` fails when the store could not answer, which is an internal error; an
    // empty inner optional means the token is unknown, which is a 401. The membership lookup below
    // is read the same way.
    if (!session) return std::unexpected(internal(std::move(session.error())));
    if (!*session) {
        return std::unexpected(TemplateListingError{Kind::unauthenticated, "Invalid or expired bearer token"});
    }
    auto parsed = parse_template_query(query);
    if (!parsed) return std::unexpected(std::move(parsed.error()));

    // The session supplies only the user id; the organization is the one named in the query.
    auto membership = store.find_org_membership((*session)->user_id, parsed->org_id);
    if (!membership) return std::unexpected(internal(std::move(membership.error())));
    if (!*membership) {
        return std::unexpected(TemplateListingError{
            Kind::not_a_member, "Requester is not a member of the requested organization"});
    }
    const auto allowed = allowed_template_statuses(parsed->filter, parsed->for_binding.value_or(false));
    // No status can match, so the answer is a successful empty list and the store is not asked for
    // templates.
    if (allowed.empty()) return std::vector<CanvasTemplate>{};

    auto stored = store.list_templates_for_org(parsed->org_id, allowed);
    if (!stored) return std::unexpected(internal(std::move(stored.error())));
    std::vector<CanvasTemplate> out;
    for (auto& t : *stored) {
        // Only the canvas part moves on; the owning team and organization ids serve the visibility
        // check and do not reach the answer.
        if (member_may_see(**membership, t)) out.push_back(std::move(t.canvas));
    }
    return out;
}

nlohmann::json section_json(const SectionDef& s) {
    // `capacity` is written even when unset, as null, while the optional members below are left
    // out entirely when unset.
    nlohmann::json out = {{"sectionId", s.section_id},
                          {"name", s.name},
                          {"order", s.order},
                          {"required", s.required},
                          {"capacity", s.capacity ? nlohmann::json(*s.capacity) : nlohmann::json()}};
    if (s.key) out["key"] = *s.key;
    if (s.type) out["type"] = *s.type;
    if (s.ai_hint) out["aiHint"] = *s.ai_hint;
    if (s.layout) out["layout"] = *s.layout;
    if (s.content) out["content"] = *s.content;
    if (s.color) out["color"] = *s.color;
    if (s.font_size) out["fontSize"] = *s.font_size;
    return out;
}

nlohmann::json canvas_template_json(const CanvasTemplate& t) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& s : t.sections) sections.push_back(section_json(s));
    return {{"key", t.key},
            {"displayName", t.display_name},
            {"version", t.version},
            {"status", template_status_text(t.status)},
            {"builtin", t.builtin},
            {"visibility", template_visibility_text(t.visibility)},
            {"underlyingType", t.underlying_type},
            {"sections", std::move(sections)},
            {"usageCount", t.usage_count},
            {"tags", t.tags},
            {"title", t.title},
            {"footer", t.footer},
            {"promptText", t.prompt_text},
            {"recommendAfter", t.recommend_after},
            {"size", t.size},
            {"gridCols", t.grid_cols},
            {"gridRows", t.grid_rows},
            {"platform", t.platform}};
}

nlohmann::json template_list_json(const std::vector<CanvasTemplate>& templates) {
    // Starts as an array so that an empty listing gives `[]`; a default-constructed value would
    // give null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : templates) list.push_back(canvas_template_json(t));
    return {{"templates", std::move(list)}};
}

nlohmann::json template_listing_error_json(const TemplateListingError& error) {
    if (error.kind == Kind::internal) return {{"error", "INTERNAL_ERROR"}};
    return {{"error", error.code()}, {"message", error.message}};
}

}  // namespace ternivaldo::templates
