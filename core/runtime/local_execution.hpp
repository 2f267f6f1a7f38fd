// One capability request run on this machine: a catalog model for the hardware tier, its
// memory grant, then the local model server, the in-process rerank or a native adapter.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/runtime/answers.hpp"
#include "core/runtime/capability_payload.hpp"
#include "core/runtime/catalog.hpp"

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::net {
class HttpClient;
}

namespace ternivaldo::runtime {

class MemoryManager;

// The complete success answer, or the failure that execution by mode turns into an answer.
using LocalOutcome = std::expected<CapabilityAnswer, LocalFailure>;

std::string probe_hardware_tier();

// Where a run reads the catalog and the hardware tier; both are read anew for every request.
struct LocalSources {
    std::function<std::expected<ModelCatalog, std::string>()> catalog = load_builtin_catalog;
    std::function<std::string()> tier = probe_hardware_tier;
    // Where `tier` runs when given, and the work on a large answer: the probe may start a
    // child and wait for it, which no connection loop may do, and a loop only moves bytes.
    common::BlockingPool* pool = nullptr;
    // Replaces the model server's time-outs (120 s, 30 s), so tests can stall a reply.
    std::optional<std::chrono::milliseconds> model_server_timeout{};
};

boost::asio::awaitable<LocalOutcome> execute_local(Clock::time_point start, const net::HttpClient& client,
                                                   std::string ollama_base_url, MemoryManager& memory,
                                                   const CapabilityInvokePayload& payload, LocalSources sources = {});

}  // namespace ternivaldo::runtime
