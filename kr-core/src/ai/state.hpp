// The AI side's shared state: the services it calls, the hook to the automatic purchase, the settings
// lock held around every read-modify-write of the AI settings, the handles of its background tasks and
// the worker's three flags. Built once by the host loop, shared by reference count.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/async/background_tasks.hpp"
#include "base/text.hpp"
#include "ports/autobuy_hook.hpp"
#include "ports/browser_relay.hpp"
#include "ports/provider_transport.hpp"
#include "ports/secret_store.hpp"
#include "ports/sleeper.hpp"

#include <atomic>
#include <memory>
#include <shared_mutex>

namespace kr {

struct AiModuleState {
  AiModuleState(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<const Clock> clock,
                std::shared_ptr<ProviderTransport> transport, std::shared_ptr<SecretStore> secrets)
      : relay(std::move(relay)),
        clock(std::move(clock)),
        transport(std::move(transport)),
        secrets(std::move(secrets)) {}

  std::shared_ptr<BrowserRelay> relay;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<ProviderTransport> transport;
  std::shared_ptr<SecretStore> secrets;
  // The queue worker's wake-up waits; tests put their own in place.
  std::shared_ptr<Sleeper> sleeper = std::make_shared<SteadySleeper>();

  std::shared_ptr<AutoBuyHook> hook() const {
    std::shared_lock lock(hook_lock_);
    return hook_;
  }
  void set_hook(std::shared_ptr<AutoBuyHook> hook) {
    std::unique_lock lock(hook_lock_);
    hook_ = std::move(hook);
  }

  AsyncMutex settings_lock;
  BackgroundTasks background;
  std::atomic<bool> worker_running{false};
  std::atomic<bool> first_pass_done{false};
  std::atomic<bool> wake_up_pending{false};

 private:
  mutable std::shared_mutex hook_lock_;
  std::shared_ptr<AutoBuyHook> hook_;
};

}  // namespace kr
