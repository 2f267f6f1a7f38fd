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
        const RouteRow*& slot = row.method == Method::get ? it->get : it->post;
        if (slot) throw std::logic_error("route registered twice: " + std::string(row.path));
        slot = &row;
    }
    for (auto& p : paths_) p.allow = p.get && p.post ? "GET, HEAD, POST" : p.get ? "GET, HEAD" : "POST";
}

const PathRoutes* Router::find(std::string_view path) const {
    // Every route lives under "/_core/" or "/v1/"; the fallback's traffic skips the scan.
    if (path.size() < 4 || path[0] != '/' || (path[1] != '_' && path[1] != 'v')) return nullptr;
    for (const auto& p : paths_)
        if (p.path == path) return &p;
    return nullptr;
}

}  // namespace ternivaldo::gateway
