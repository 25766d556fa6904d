// The operations that apply the listing rules to material the extension already captured: item.parse,
// prefilter.batch and prefilter.excluded. Pure computations: no host call, no lock, no setting.
#pragma once

#include "base/js.hpp"

namespace kr {

// {ok: false, session} or {ok: true, unavailable, seller, session, item}.
Result<JsonObject> item_parse(const Json& data);
// {verdicts}
Result<JsonObject> prefilter_batch(const Json& data);
// {term}
Result<JsonObject> prefilter_excluded(const Json& data);

}  // namespace kr
