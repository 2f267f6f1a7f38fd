// The one route table. A family adds its handler by naming it in its row (and including its
// routes_<family>.hpp); until then the row is empty and its path reaches the fallback.
#include "core/gateway/fallback.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/router.hpp"
#include "core/gateway/routes_core.hpp"
#include "core/gateway/routes_knowledge.hpp"
#include "core/gateway/routes_models.hpp"
#include "core/gateway/routes_runtime.hpp"
#include "core/gateway/routes_templates.hpp"
#include "core/gateway/routes_update.hpp"

#include <array>

namespace ternivaldo::gateway {

namespace {

// Short names that keep the rows below to one line each; optional_json is used once and is written
// out in full there.
constexpr auto GET = Method::get;
constexpr auto POST = Method::post;
constexpr auto NONE = BodyRule::none;
constexpr auto JSON = BodyRule::json;

// Row order does not affect matching, since Router compares whole paths. A path may stand in two
// rows when the methods differ: "/_core/mode" has a GET and a POST row, which Router joins into
// one entry whose allow text is "GET, HEAD, POST". A second row with the same path and method
// makes the Router constructor throw. Two paths may share a handler, as "/v1/capabilities/invoke"
// and "/v1/runtime/execute" do.
constexpr std::array kRoutes = {
    RouteRow{"/_core/health", GET, NONE, &handle_core_health},
    RouteRow{"/_core/status", GET, NONE, &handle_core_status},

    RouteRow{"/_core/update-check", GET, NONE, &handle_update_check},
    RouteRow{"/_core/update-status", GET, NONE, &handle_update_status},
    RouteRow{"/_core/update-download", POST, JSON, &handle_update_download},
    RouteRow{"/_core/update-install", POST, BodyRule::optional_json, &handle_update_install},
    RouteRow{"/_core/web-hotfix/status", GET, NONE, &handle_web_hotfix_status},
    RouteRow{"/_core/web-hotfix/apply", POST, NONE, &handle_web_hotfix_apply},

    RouteRow{"/_core/mode", GET, NONE, &handle_get_mode},
    RouteRow{"/_core/mode", POST, JSON, &handle_set_mode},

    RouteRow{"/_core/models/status", GET, NONE, &handle_models_status},
    RouteRow{"/_core/models/pull", POST, JSON, &handle_models_pull},
    RouteRow{"/_core/models/chat", POST, JSON, &handle_models_chat},

    RouteRow{"/v1/capabilities/catalog", GET, NONE, &handle_capabilities_catalog},
    RouteRow{"/v1/capabilities/invoke", POST, JSON, &handle_capabilities_invoke},

    RouteRow{"/v1/knowledge/ingest", POST, JSON, &handle_knowledge_ingest},
    RouteRow{"/v1/knowledge/search", POST, JSON, &handle_knowledge_search},
    RouteRow{"/v1/knowledge/stats", GET, NONE, &handle_knowledge_stats},
    RouteRow{"/v1/benchmark/record", POST, JSON, &handle_benchmark_record},
    RouteRow{"/v1/benchmark/summary", GET, NONE, &handle_benchmark_summary},

    RouteRow{"/v1/runtime/memory", GET, NONE, &handle_runtime_memory},
    RouteRow{"/v1/runtime/unload", POST, JSON, &handle_runtime_unload},
    RouteRow{"/v1/runtime/adapters", GET, NONE, &handle_runtime_adapters},
    RouteRow{"/v1/mcp/tools", GET, NONE, &handle_mcp_tools},
    RouteRow{"/v1/mcp/invoke", POST, JSON, &handle_mcp_invoke},
    RouteRow{"/v1/runtime/execute", POST, JSON, &handle_capabilities_invoke},
    RouteRow{"/v1/runtime/policy", GET, NONE, &handle_runtime_policy},

    RouteRow{"/v1/canvas/templates", GET, NONE, &handle_canvas_templates},
};

}  // namespace

// The span views an array with static storage, so the row pointers that a Router keeps from it
// stay valid for the whole run.
std::span<const RouteRow> route_table() { return kRoutes; }

// Hands out the address and calls nothing, so it needs no request or state.
FallbackHandler fallback_handler() { return &handle_fallback; }

}  // namespace ternivaldo::gateway
