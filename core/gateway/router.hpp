// The gateway's route table: each path, the methods it serves, its body rule and its handler.
// The table itself is one list in route_table.cpp; a route family writes its handlers as thin
// free functions in its own routes_<family>.cpp and names them in its rows there. A row whose
// handler is still empty is not a route: its path reaches the fallback.
#pragma once
#include "core/gateway/http_types.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ternivaldo::gateway {

struct GatewayState;

using Handler = boost::asio::awaitable<Response> (*)(GatewayState&, Request);

enum class Method : std::uint8_t { get, post };

// What the server checks before a handler runs (see body_rule.hpp).
enum class BodyRule : std::uint8_t {
    none,           // any body up to the limit is read and handed over as it is
    json,           // a JSON content type is required
    optional_json,  // no Content-Type at all stands for an empty request; any other must be JSON
};

struct RouteRow {
    std::string_view path;
    Method method;
    BodyRule body;
    Handler handler;  // nullptr: not registered yet, the path goes to the fallback
};

// The 27 rows, in table order.
std::span<const RouteRow> route_table();

// What one path serves. GET routes also answer HEAD with the GET handler.
struct PathRoutes {
    std::string_view path;
    const RouteRow* get = nullptr;
    const RouteRow* post = nullptr;
    std::string_view allow;  // the Allow header of a 405: "GET, HEAD", "POST" or "GET, HEAD, POST"
};

// Exact, case-sensitive path lookup over the registered rows; built once per start.
class Router {
public:
    explicit Router(std::span<const RouteRow> rows);
    // The routes of `path` (without its query), or nullptr: the request goes to the fallback.
    const PathRoutes* find(std::string_view path) const;

private:
    std::vector<PathRoutes> paths_;
    std::bitset<256> second_bytes_;  // the byte after the leading "/" of every route
};

}  // namespace ternivaldo::gateway
