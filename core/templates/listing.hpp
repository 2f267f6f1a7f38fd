// The canvas-template listing: token, session, query, membership, statuses, then the
// templates the member may see.
#pragma once
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/store.hpp"

namespace ternivaldo::templates {

enum class TemplateFilter { all, published, draft, archived };

struct TemplateQuery {
    std::string org_id;  // trimmed, never empty
    std::optional<TemplateFilter> filter;
    std::optional<bool> for_binding;
};

struct TemplateListingError {
    enum class Kind { invalid_query, unauthenticated, not_a_member, internal };
    Kind kind;
    std::string message;  // for internal: the store's text, never sent

    std::string_view code() const;
    int http_status() const;
};

using QueryMap = std::map<std::string, std::string, std::less<>>;

std::expected<TemplateQuery, TemplateListingError> parse_template_query(const QueryMap& query);

std::vector<TemplateStatus> allowed_template_statuses(std::optional<TemplateFilter> filter,
                                                      bool for_binding);

std::expected<std::vector<CanvasTemplate>, TemplateListingError> list_canvas_templates(
    TemplateReadStore& store, const std::optional<std::string>& bearer_token, const QueryMap& query);

// {"templates": [...]} with every object's keys in ascending order.
nlohmann::json template_list_json(const std::vector<CanvasTemplate>& templates);
nlohmann::json canvas_template_json(const CanvasTemplate& t);
nlohmann::json section_json(const SectionDef& s);

// The answer body of a refusal: error and message, or only "INTERNAL_ERROR".
nlohmann::json template_listing_error_json(const TemplateListingError& error);

}  // namespace ternivaldo::templates
