// The automatic purchase of one analysed listing: its guards, the purchase rules and the day's limits,
// then the checkout an armed purchase prepared (or one prepared here), the payment, the day's count and
// spending settled, the purchase's trace, its result under autoBuyResults and one buy event.
//
// Traps: the run holds the run lock from its first step to its last, across every wait, and waits there
// for the armed preparation (which never takes that lock). A checkout prepared in advance is checked
// again against the limits of now before it is paid. A purchase request opened by a checkout that ends
// without any payment attempt, or after a payment refused without charge, is withdrawn; nothing is
// withdrawn after any other payment attempt. Whatever way the run ends, the armed purchase it found is
// taken or released, and one whose preparation ended without an outcome is not prepared again. Spending is
// given back only when no charge can have happened. A purchase of the same item under another link (the
// slug follows the title) that may have been charged, or still holds a request, counts as already handled.
// A record keeps a digest of its analysis's fingerprint, those of earlier versions the fingerprint itself;
// both are matched, and autoBuyResults loses its oldest records where they would outgrow their frame, never
// the run's own (a date ahead of now, which a wrong clock may have left, counts as now). A purchase ends in
// the order of purchase_end.hpp: nothing is told before its final record is stored, and its checkout's
// marked record stays until then, for a later start to tell it.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"
#include "ports/autobuy_hook.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace kr {

inline constexpr std::size_t kKeptResults = 200;

// How a run ended: success, or the relay's text of a settings read or write that failed; and whether a
// checkout had been carried out by then (a purchase was launched, possibly paid).
struct AutoBuyRunEnd {
  Result<void> status;
  bool checkout_ran = false;
};

boost::asio::awaitable<AutoBuyRunEnd> autobuy_run(std::shared_ptr<AutoBuyState> state, const Json& entry,
                                                  const Json& result);

// The hook the host loop puts in the AI side's slot: every finished analysis runs autobuy_run. Its error
// means that no purchase was launched; a failure after a checkout is not reported as one.
class AutoBuyRunHook final : public AutoBuyHook {
 public:
  explicit AutoBuyRunHook(std::shared_ptr<AutoBuyState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<Result<void>> after_analysis(const Json& entry, const Json& result) override;
  boost::asio::awaitable<void> settle_armed() override;
  boost::asio::awaitable<void> worker_stopped() override;
  void hold_armed(const Json& entry) override;
  boost::asio::awaitable<void> round_ended(const Json& entry) override;

 private:
  std::shared_ptr<AutoBuyState> state_;
};

}  // namespace kr
