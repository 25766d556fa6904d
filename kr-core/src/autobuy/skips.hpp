// Skip records: why a run left a listing alone before its purchase rules were applied, kept under
// autoBuySkips by normalised buy link for the extension to show.
//
// Traps: the run holds the run lock while it records, and nothing else writes autoBuySkips, so a read and
// its write are never interleaved with another record; a damaged stored value is replaced, not kept.
#pragma once

#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::size_t kKeptSkips = 100;
// Reasons can carry relay or marketplace texts: stored redacted and at most this long.
inline constexpr std::size_t kStoredReasonChars = 300;

// {reason, at}
JsonObject skip_record(std::string_view reason, std::uint64_t at);

// Sets autoBuySkips[link] = {reason, at} and keeps the newest records. Success, or the relay's text.
boost::asio::awaitable<Result<void>> record_autobuy_skip(BrowserRelay& relay, std::string link,
                                                         std::string reason, std::uint64_t at);

}  // namespace kr
