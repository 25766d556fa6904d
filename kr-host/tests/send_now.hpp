// Runs one provider request to its end on a loop of its own, for tests of a transport.
#pragma once

#include "ports/provider_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace kr {

inline Result<TransportResponse> send_now(ProviderTransport& transport, TransportRequest request) {
  boost::asio::io_context io;
  std::optional<Result<TransportResponse>> result;
  boost::asio::co_spawn(io, transport.send(std::move(request)),
                        [&](std::exception_ptr error, Result<TransportResponse> r) {
                          if (error) std::rethrow_exception(error);
                          result = std::move(r);
                        });
  io.run();
  if (!result) return std::unexpected("the send never completed");
  return *std::move(result);
}

}  // namespace kr
