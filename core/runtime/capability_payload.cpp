/*
 * Turns a request body into a CapabilityInvokePayload: the field table ties JSON keys to members,
 * and the parse function runs the shared record reader over it.
 */
#include "core/runtime/capability_payload.hpp"

namespace ternivaldo::runtime {

using common::field;
using P = CapabilityInvokePayload;

// Members are bound by pointer, so the struct may order them differently. The two defaults repeat
// the struct's own initializers; change them together.
const common::RecordSpec<P> kCapabilityInvokePayload{
    "CapabilityInvokePayload",
    {
        field("capability", &P::capability),
        field("executionMode", &P::security_mode)
            .aliases({"securityMode", "security_mode"})
            .default_to(std::string(kDefaultSecurityMode)),
        field("cloudAuthorized", &P::cloud_authorized).default_to(false),
        field("preferredModelId", &P::preferred_model_id),
        field("cloudEndpoint", &P::cloud_endpoint),
        field("cloudApiKey", &P::cloud_api_key),
        field("cloudModel", &P::cloud_model),
        field("adapterEndpoint", &P::adapter_endpoint).aliases({"adapter_endpoint"}),
        field("traceId", &P::trace_id),
        field("input", &P::input).raw(),
    }};

std::expected<P, common::JsonError> parse_capability_invoke_payload(std::string_view body) {
    return common::read_json_record(body, kCapabilityInvokePayload);
}

}  // namespace ternivaldo::runtime
