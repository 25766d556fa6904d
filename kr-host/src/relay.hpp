// The host's side of the browser relay: numbered host calls to the extension ("h1", "h2", ...), each with
// a one-shot reply slot in PendingCalls and its own time limit, and the five relay operations that check
// their arguments and the extension's answers.
//
// Traps: the slot is registered before the frame is queued, so an answer can never arrive unannounced; a
// call that times out removes its entry, and a late answer then finds none and is dropped. vinted.fetch
// only ever reaches the marketplace's www. and api. hosts over https: it carries the user's session.
#pragma once

#include "base/async/one_shot.hpp"
#include "ports/browser_relay.hpp"
#include "wire.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kr {

struct RelayLimits {
  std::chrono::milliseconds vinted_fetch{25'000};
  std::chrono::milliseconds image_fetch{15'000};
  std::chrono::milliseconds storage_get{10'000};
  std::chrono::milliseconds storage_set{10'000};
  std::chrono::milliseconds notify{20'000};
};

inline constexpr std::string_view kRelayTimedOut = "Délai dépassé";
inline constexpr std::string_view kRelayInvalidAnswer = "réponse du relais invalide";
inline constexpr std::string_view kOutsideMarketplace = "requête refusée : hors Vinted";
inline constexpr std::string_view kPhotoUnavailable = "Photo inaccessible.";

// The outcome of one host call: the extension's "data", or its error text.
using CallOutcome = Result<Json>;

class HostRelay final : public BrowserRelay {
 public:
  explicit HostRelay(std::shared_ptr<FrameQueue> outgoing, RelayLimits limits = {})
      : outgoing_(std::move(outgoing)), limits_(limits) {}

  boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override;
  boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string url, std::uint64_t max_bytes) override;
  boost::asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override;
  boost::asio::awaitable<Result<void>> storage_set(Json patch) override;
  boost::asio::awaitable<void> notify_extension(std::string event, Json payload) override;

  // One host call: numbered, registered, sent, then awaited until its answer or its limit.
  boost::asio::awaitable<CallOutcome> relay_request(std::string op, Json data,
                                                    std::chrono::milliseconds limit);

  // Routes an answer of the extension to its waiting call; false when no call waits under that id.
  bool complete(const std::string& call_id, CallOutcome outcome);
  // At the end of input: every waiting call ends with "extension déconnectée".
  void close_all();

  FrameQueue& outgoing() { return *outgoing_; }
  std::size_t pending_count() const;

 private:
  using Slot = std::shared_ptr<OneShot<CallOutcome>>;

  Slot take(const std::string& call_id);

  std::shared_ptr<FrameQueue> outgoing_;
  RelayLimits limits_;
  mutable std::mutex pending_lock_;
  std::unordered_map<std::string, Slot> pending_;
  std::atomic<std::uint64_t> next_call_{1};
};

// The local test of vinted.fetch: an absolute https URL without user, password or explicit port, on a
// "www." or "api." host of a marketplace domain, with the method GET, PUT or POST.
bool marketplace_request_allowed(const MarketplaceRequest& request);

}  // namespace kr
