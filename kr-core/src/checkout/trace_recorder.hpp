// How the owner of a purchase has its stored trace entry brought up to date after every traced request.
// The stored purchase traces implement it; its outcome is never reported.
#pragma once

#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;
  // Stores the owner's entry with these steps (every step of the purchase so far, in order).
  virtual boost::asio::awaitable<void> record_trace(JsonArray steps) = 0;
};

}  // namespace kr
