// The arming of a purchase when a listing is submitted for analysis: when the listing could end in an
// automatic purchase, its checkout starts being prepared at once, while the AI judges it; when no analysis
// will follow after all, what this submission armed is released again. Then the queue answers for it until
// its round hands it to the run: it is released as soon as the worker will not judge its listing soon (it
// left the queue, or waits behind a long pause or a used-up day) or the rules would refuse it.
//
// Traps: arming fails silently (a failed read or a refusing test only means nothing is armed). It takes
// neither the settings lock nor the run lock. It judges the listing as the queue holds it, the value the
// run will judge (the seller's figures in its seller record, booleans only as JSON booleans, a source kept
// only with a valid feed id), and it asks the run's own guards and decision, with the best verdict the AI
// could give, and the queueing's own answer: nothing is armed that the run would refuse, or that no
// analysis would soon judge, on what is known at arming. Armed purchases, and the purchase a run has
// started, count as bought for the day's limits and hold their item. The preparation itself works from the
// extension's entry, which may carry the page's session. Two submissions of one listing arm it once, and only
// the one that armed it may release it until its queueing answered; the settling only judges what the queue
// answers for, from a snapshot taken before its read.
#pragma once

#include "autobuy/state.hpp"
#include "autobuy/usage.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {

inline constexpr std::string_view kNotAnalysed = "L’IA n’a pas pu analyser l’annonce.";
inline constexpr std::string_view kSettingsUnreadable =
    "Réglages illisibles : demande d’achat retirée par prudence.";

// Why the run would refuse the listing (as the queue holds it, under its buy link) whatever the AI says:
// its source or its guards, an open purchase of the item, or its decision on the best verdict; none when
// it could buy it.
std::optional<std::string> run_refusal(const Json& settings, const Json& listing, const std::string& link,
                                       const AutoBuyUsage& usage, std::uint64_t now_ms);
bool run_would_refuse(const Json& settings, const Json& listing, const std::string& link,
                      const AutoBuyUsage& usage, std::uint64_t now_ms);

// What the queueing would answer the listing: the fingerprint it would queue it under for an analysis that
// can start soon (queue_outlook), or none. Known already, or asked only once the arming's own tests have
// passed, since asking reads the AI's whole state.
class QueueOutlook {
 public:
  using Ask = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
  QueueOutlook(std::optional<std::string> queued_as) : known_(std::move(queued_as)) {}
  QueueOutlook(const char* queued_as) : known_(std::string(queued_as)) {}
  explicit QueueOutlook(Ask ask) : ask_(std::move(ask)) {}
  boost::asio::awaitable<std::optional<std::string>> queued_as() const;

 private:
  std::optional<std::string> known_;
  Ask ask_;
};

// The buy link this submission armed, or none. `listing` is the listing input of `entry`
// (build_listing_input).
boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, const JsonObject& listing,
                                                                bool manual, QueueOutlook outlook);

// After the queueing answered: an error, a reply without ok true, or a cached or skipped answer means no
// analysis will follow, and the purchase this submission armed is released; otherwise the queue answers
// for it from now on. Then every armed purchase is settled against the queue as written.
boost::asio::awaitable<void> settle_submission(std::shared_ptr<AutoBuyState> state,
                                               const std::optional<std::string>& armed_link,
                                               const Json& entry, const Result<JsonObject>& reply);

// The owner of armed purchases that wait for their analysis: each one whose listing the worker is not
// judging and will not start judging soon (entry_judged_soon), or that the run would now refuse whatever
// the AI says, is released. Called after every write of the queue, at each worker pass and after the AI or
// purchase settings change; a failed read is tried again a few times in the background
// (PurchaseWaits::settle_retries), and when those fail too, every armed purchase the queue answers for is
// released. Reads nothing while no armed purchase waits for the queue.
boost::asio::awaitable<void> settle_armed_purchases(std::shared_ptr<AutoBuyState> state);

// The worker stopped with listings left waiting: every armed purchase the queue answers for is released.
boost::asio::awaitable<void> release_queued_armed(std::shared_ptr<AutoBuyState> state);

}  // namespace kr
