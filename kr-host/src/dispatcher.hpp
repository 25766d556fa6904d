// The one place where a request of the extension becomes work of the core: the operation is chosen by its
// exact name and completes with a reply object (the "data" of an ok reply) or a French error text.
#pragma once

#include "base/js.hpp"
#include "checkout/marketplace_request.hpp"
#include "ports/browser_relay.hpp"
#include "request_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

boost::asio::awaitable<Result<JsonObject>> dispatch_request(std::string op, const Json& data,
                                                            const RequestContext& context);

// {ok: false, error}: a failure shown to the user inside a successful reply.
JsonObject error_reply(std::string_view error);
std::optional<Json> first_truthy(std::span<const Json> values);
// Up to eight member names, each redacted to 24 characters, joined by ", "; none for a non-object.
std::optional<std::string> join_map_keys(const Json& value);

}  // namespace kr
