/*
 * Groups the rows by path into one PathRoutes each, then answers lookups in two steps: a bit test
 * on the byte after the slash, then a linear scan for the exact path.
 */
#include "core/gateway/router.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ternivaldo::gateway {

Router::Router(std::span<const RouteRow> rows) {
    for (const auto& row : rows) {
        if (!row.handler) continue;
        auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathRoutes& p) { return p.path == row.path; });
        if (it == paths_.end()) it = paths_.insert(paths_.end(), PathRoutes{.path = row.path, .get = nullptr, .post = nullptr, .allow = {}});
        // Bound after the insert, because growing the vector would leave an earlier reference
        // dangling.
        const RouteRow*& slot = row.method == Method::get ? it->get : it->post;
        if (slot) throw std::logic_error("route registered twice: " + std::string(row.path));
        slot = &row;
    }
    // A path shorter than two bytes uses bit 0, matching the test in find().
    for (const auto& p : paths_) second_bytes_.set(p.path.size() > 1 ? static_cast<unsigned char>(p.path[1]) : 0);
    for (auto& p : paths_) p.allow = p.get && p.post ? "GET, HEAD, POST" : p.get ? "GET, HEAD" : "POST";
}

const PathRoutes* Router::find(std::string_view path) const {
    // Routes live under a few prefixes ("/_core/", "/v1/"); most fallback traffic skips the scan.
    if (!second_bytes_.test(path.size() > 1 ? static_cast<unsigned char>(path[1]) : 0)) return nullptr;
    for (const auto& p : paths_)
        if (p.path == path) return &p;
    return nullptr;
}

}  // namespace ternivaldo::gateway
