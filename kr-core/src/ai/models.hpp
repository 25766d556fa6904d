// A provider's model list: the list request, the reading of the answer into the usable models (those that
// take photos and answer in chat or text form), their ranking, cut and marks, and the suggestions of other
// models to try.
//
// Traps: bad elements of a list are skipped one by one, never fail the list; only a list that is missing
// or not an array fails. Only one page is ever asked for.
#pragma once

#include "ai/providers.hpp"
#include "base/js.hpp"
#include "ports/provider_transport.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::size_t kMaxListedModels = 80;

struct ModelCandidate {
  std::string id;
  std::string label;   // at most 60 characters, no control characters; may be empty
  double created = 0;  // the provider's "created", 0 when missing or not finite
};

struct ModelListReading {
  std::vector<ModelCandidate> candidates;  // in the provider's order, no id twice
  bool declared = false;                   // the provider itself declares the image capability
};

struct ModelEntry {
  std::string id;
  std::string label;
  bool light = false;
  bool recommended = false;
};

struct ModelList {
  std::vector<ModelEntry> models;  // at most kMaxListedModels, in display order
  bool declared = false;
};

// GET, empty body, 15 s; the key goes into a header.
TransportRequest model_list_request(std::string_view provider_id, std::string_view api_key);

// The usable models of an answer, or "Liste des modèles illisible chez {label}.". A model whose id holds
// `api_key` is skipped and a label that holds it gives way to the id, so an answer that echoes the key
// cannot carry it further; an empty key filters nothing.
Result<ModelListReading> parse_model_list(const ProviderInfo& provider, const Json& answer,
                                          std::string_view api_key = {});

// The user's text for an HTTP error status of the list request.
std::string provider_error_text(std::string_view label, std::uint16_t status);
// "Liste des modèles illisible chez {label}."
std::string model_list_error_text(std::string_view label);

ModelList rank_model_list(std::string_view provider_id, std::vector<ModelCandidate> candidates,
                          bool declared);
// [{id, label, light, recommended}, ...]
JsonArray model_list_json(const std::vector<ModelEntry>& models);
// At most two other models that could replace `current_model`: standard ones first, then heavy ones (only
// for a user of a heavy model), then light ones; never a preview nor a version of a model already proposed.
std::vector<std::string> suggest_models(const std::vector<ModelEntry>& models,
                                        std::string_view current_model);
// The id without one version suffix (-latest, a date, -NNN or -NNNN).
std::string strip_model_version(std::string_view model_id);

}  // namespace kr
