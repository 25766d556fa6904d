// What a purchase trace keeps of a marketplace answer: the names of its top-level members, its error
// texts, and per kind of request the few facts that tell what the marketplace did. Every free text is
// redacted and cut; member names and flags are kept as they are. Pure: no I/O, no state.
#pragma once

#include "base/js.hpp"

#include <string_view>

namespace kr {

// {} for an answer that is not an object.
JsonObject summarize_response(std::string_view step, const Json& answer);

}  // namespace kr
