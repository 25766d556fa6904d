// What every request task and operation handler receives.
#pragma once

#include "ai/state.hpp"
#include "autobuy/state.hpp"
#include "relay.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kr {

struct RequestContext {
  std::optional<std::string> caller_id;
  std::shared_ptr<HostRelay> relay;
  std::shared_ptr<AutoBuyState> autobuy;
  std::shared_ptr<AiModuleState> ai;
  std::string secret_store_name;
};

}  // namespace kr
