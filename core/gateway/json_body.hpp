// Reads a route's JSON body into its record; a body that does not fit is already the
// framework's refusal (400 for broken JSON, 422 for JSON that does not fit the record).
//
//   auto body = read_json_body(req, kUpdateModeRequest);
//   if (!body) co_return std::move(body.error());
#pragma once
#include "core/common/json_reader.hpp"
#include "core/gateway/http_types.hpp"

#include <expected>

namespace ternivaldo::gateway {

// The refusal for a body the strict reader refused.
Response json_body_refusal(const common::JsonError& error);

template <class T>
std::expected<T, Response> read_json_body(const Request& req, const common::RecordSpec<T>& spec) {
    auto record = common::read_json_record(req.body(), spec);
    if (!record) return std::unexpected(json_body_refusal(record.error()));
    return std::move(*record);
}

}  // namespace ternivaldo::gateway
