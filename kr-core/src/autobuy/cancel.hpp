// Withdrawal of an open purchase request on the marketplace: the request checked, the cancel sent up to
// three times with growing waits, one purchase trace entry left, the extension told when an automatic
// withdrawal failed. Asked for by the user (autobuy.cancel), by the holder of a checkout that will not be
// paid, or by the sweep of what an earlier process left.
//
// Traps: a refused id or domain sends, stores and tells nothing. Each cancel request is decided by the
// checkout ledger right before it leaves: an automatic withdrawal stops once its checkout is not its own
// to withdraw (taken over by a purchase, or a payment may have left), and one stopped before its first
// request leaves no trace. The user's first request is always sent, a retry unless a payment may have left
// since the first; from the user's request until its last answer no payment of the checkout leaves, and no
// automatic withdrawal of it is sent. Its trace says that nothing was paid only when no payment may have
// left. Only the trace append takes the run lock, so a withdrawal started during a run stores its trace
// after that run. A transport failure and the statuses 401, 403, 408, 425, 429 and 5xx are tried again; any
// other refusal ends the withdrawal at once.
#pragma once

#include "autobuy/ledger.hpp"
#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace kr {

inline constexpr int kMaxCancelTries = 3;
inline constexpr std::string_view kWithdrawalStopped =
    "Retrait arrêté : un achat a repris cette demande d’achat sur ";
inline constexpr std::string_view kPaymentMayHaveLeft =
    "Un paiement a pu partir : vérifie tes achats sur Vinted.";

// The user's withdrawal. {ok: true, tries}, {ok: false, tries, error}, or {ok: false, error} for a request
// refused before any try.
boost::asio::awaitable<JsonObject> cancel_purchase(AutoBuyState& state, std::string purchase_id, Json info);
// An automatic withdrawal, for `claim`; {ok: false, error} too when the ledger stopped it before any try.
boost::asio::awaitable<JsonObject> withdraw_purchase(AutoBuyState& state, std::string purchase_id, Json info,
                                                     WithdrawalClaim claim);

}  // namespace kr
