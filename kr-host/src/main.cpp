// The program's entry: host for an allowed calling extension, else installer. Start-up writes nothing but
// the usage of a refused command line, on standard error: every outcome is told by the exit code.
#include "entry.hpp"
#include "host.hpp"
#include "installer/installer.hpp"
#include "installer/setup_arguments.hpp"
#include "platform/allocator.hpp"
#include "platform/host_platform.hpp"
#include "transport.hpp"
#include "vault.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void end_process(kr::ExitCode code) {
  std::_Exit(static_cast<int>(code));
}

}  // namespace

int main(int argc, char** argv) {
  kr::prepare_host_process();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  const std::optional<std::string> caller = kr::caller_id_from_args(args);
  if (!caller) {
    if (!kr::read_setup_arguments(args)) {
      (void)std::fwrite(kr::kSetupUsage.data(), 1, kr::kSetupUsage.size(), stderr);
      (void)std::fflush(stderr);
      end_process(kr::ExitCode::kBadArguments);
    }
    std::_Exit(kr::install_or_uninstall(args));
  }
  if (!kr::caller_allowed(*caller)) end_process(kr::ExitCode::kCallerNotAllowed);

  kr::keep_freed_memory();
  kr::CurlTransportOptions transport_options;
#ifdef KR_TEST_BUILD
  // Only the test build lets a test shorten the providers' time limits, so that a hang test is quick, and
  // trust its own certificate authority.
  if (const char* limit = std::getenv("KR_TEST_PROVIDER_TIME_LIMIT_MS"))
    transport_options.longest_timeout_ms = std::strtoull(limit, nullptr, 10);
  // Where the system's roots cannot be replaced for a test (Windows), the test names its authority here.
  if (const char* authority = std::getenv("KR_TEST_CA_FILE")) transport_options.ca_file = authority;
#endif
  auto transport = kr::CurlTransport::create(std::move(transport_options));
  if (!transport) end_process(kr::ExitCode::kHttpClientUnavailable);

  std::optional<boost::asio::io_context> loop;
  try {
    loop.emplace(1);
  } catch (const std::exception&) {
    end_process(kr::ExitCode::kRuntimeUnavailable);
  }

  kr::SecretStoreHandle secrets = kr::build_secret_store();
  kr::HostServices services{
      .caller_id = *caller,
      .transport = std::move(*transport),
      .secrets = std::move(secrets.store),
      .clock = std::make_shared<kr::SystemClock>(),
      .secret_store_name = std::move(secrets.display_name),
      .relay_limits = {},
  };
  // Input read by a thread leaves the loop nothing to wait on in between frames.
  auto work = boost::asio::make_work_guard(*loop);
  kr::HostIo io = kr::open_host_io(loop->get_executor(), kr::kStdinFd, kr::kStdoutFd);
  boost::asio::co_spawn(*loop, kr::host_loop(std::move(services), std::move(io)),
                        [&](std::exception_ptr error) {
                          if (error) std::abort();
                          // Tasks still running end with the process; nothing they would still send is
                          // written.
                          loop->stop();
                        });
  loop->run();
  end_process(kr::ExitCode::kSuccess);
}
