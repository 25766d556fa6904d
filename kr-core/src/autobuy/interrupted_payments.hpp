// Purchases an earlier process left unfinished. Between the mark of their checkout's record (a payment was
// about to leave) and their final result, the extension went away before the payment, during it, or while
// the final result was being stored: their listing's result still says "in_progress" and would say so for
// good; nobody knows whether the payment was taken. The next start ends each one as "unknown", which still
// blocks a second purchase of the item, ends its trace entry and tells the extension with "buy_uncertain".
// One whose final result was stored but that was not told yet has its trace entry finished and its event
// sent. One whose checkout was never marked (the extension went away before the payment) was paid nothing:
// it ends "failed", and its checkout is withdrawn by the sweep. Nothing is withdrawn or paid here.
//
// Traps: the results and the trace are read and written under the run lock, as a run writes them: a run
// under way holds its own copy of every result and would write the in-progress one back. A marked record
// is forgotten only once its result is final in storage and its purchase told; when the results cannot be
// read or written, every mark stays for the next start. A record that says its purchase is being told is
// never told again.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace kr {

inline constexpr std::string_view kInterruptedPaymentReason =
    "Achat interrompu avant d’en connaître le résultat : le paiement a peut-être été envoyé. Vérifie tes "
    "achats sur Vinted avant tout nouvel essai.";

inline constexpr std::string_view kInterruptedBeforePaymentReason =
    "Achat interrompu avant le paiement : rien n’a été payé.";

// Ends and tells the purchases of these marked records (purchase id -> record) whose result is still in
// progress, or final and untold, then forgets every one of the records once told; ends and tells those of
// the `left` records (unmarked) whose result is still in progress.
boost::asio::awaitable<void> tell_interrupted_payments(std::shared_ptr<AutoBuyState> state, JsonObject marked,
                                                       JsonObject left = {});

}  // namespace kr
