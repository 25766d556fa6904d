// The host's requests as a whole: every operation, and names that are none, with any data, routed as the
// host loop routes them, over the extension, the AI providers and the key vault in memory. Each request gets
// exactly one reply, {re, ok: true, data: {...}} or {re, ok: false, error: "..."}, whose re is the request's
// id; background work (the AI queue's wake-ups, purchase runs) ends, and nothing is left on the loop.
//
// Input, one record a line:
//   the first line           the extension's storage at the start (a JSON object; anything else: empty)
//   "@<status> <body>"       the marketplace's next answer to a request the extension relays
//   "%<status> <body>"       an AI provider's next answer
//   "!<provider> <key>"      a key in the vault
//   "-"                      the requests so far, and what they started, run to their end first
//   "<op> <data>"            a request; data is JSON, or else its text as a string; none without a space
// Requests start one after the other without waiting for each other, as the browser sends them.
#include "fuzz_check.hpp"

#include "ai/state.hpp"
#include "autobuy/run.hpp"
#include "autobuy/state.hpp"
#include "base/async/one_shot.hpp"
#include "host.hpp"
#include "ports/memory_secret_store.hpp"
#include "ports/provider_transport_rules.hpp"
#include "support/storage_values.hpp"

#include <boost/asio/io_context.hpp>

#include <charconv>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace kr;

constexpr std::size_t kMaxRequests = 32;
// Wake-ups of the AI queue let through per input; a longer chain is stopped by switching the AI off.
constexpr int kMaxWakeUps = 6;
// 2026-03-10 12:00:00 UTC
constexpr std::uint64_t kStart = 1'773'144'000'000;

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// "<status> <body>"; a missing or unreadable status is 200.
Answer read_answer(std::string_view text) {
  Answer answer{200, {}};
  const std::size_t space = text.find(' ');
  const std::string_view status = text.substr(0, space);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(status.data(), status.data() + status.size(), value);
  if (error == std::errc() && end == status.data() + status.size() && value < 1000)
    answer.status = static_cast<std::uint16_t>(value);
  if (space != std::string_view::npos) answer.body = std::string(text.substr(space + 1));
  return answer;
}

// The extension: storage and notifications in memory, the marketplace from the scripted answers, every
// photo the same small picture.
class MemoryExtension final : public test::FakeExtensionStorage {
 public:
  MemoryExtension() : FakeExtensionStorage("Délai dépassé") {}

  std::deque<Answer> marketplace;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest) override {
    if (marketplace.empty()) co_return std::unexpected(std::string("Délai dépassé"));
    Answer answer = std::move(marketplace.front());
    marketplace.pop_front();
    const bool html = answer.body.starts_with('<');
    co_return MarketplaceResponse{
        answer.status,
        {{"content-type", html ? "text/html; charset=utf-8" : "application/json; charset=utf-8"}},
        std::move(answer.body)};
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override {
    co_return FetchedImage{"image/jpeg", "/9j/4AAQSkZJRgABAQ=="};
  }
};

// The providers: the scripted answers in order, then no connection. Like the real transport, an error
// status carries no body.
class MemoryProviders final : public ProviderTransport {
 public:
  std::deque<Answer> answers;

  asio::awaitable<Result<TransportResponse>> send(TransportRequest) override {
    if (answers.empty()) co_return std::unexpected(std::string(kTransportUnreachableError));
    Answer answer = std::move(answers.front());
    answers.pop_front();
    const bool success = answer.status >= 200 && answer.status < 300;
    co_return TransportResponse{answer.status, std::nullopt, success ? std::move(answer.body) : ""};
  }
};

class FixedClock final : public Clock {
 public:
  std::uint64_t now = kStart;
  std::uint64_t now_ms() const override { return now; }
};

// The AI queue's wake-ups wait here until the driver lets them go, moving the clock on by their delay.
class HeldSleeper final : public Sleeper {
 public:
  struct Wait {
    std::uint64_t ms;
    std::shared_ptr<OneShot<bool>> slot;
  };
  std::deque<Wait> waits;  // the pending ones, oldest first

  void release_first() {
    waits.front().slot->set(true);
    waits.pop_front();
  }

  asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    auto slot = std::make_shared<OneShot<bool>>();
    waits.push_back({ms, slot});
    co_await slot->wait();
  }
};

// Runs every ready handler, including the ones they make ready and due timers (the purchase waits are 0);
// true when nothing is left on the loop. A timer that has just expired may not be seen by a poll yet: a
// loop with work left gets a short wait for one before it counts as settled.
bool settle(asio::io_context& io) {
  do {
    while (io.poll() > 0) {
    }
  } while (!io.stopped() && io.run_one_for(std::chrono::milliseconds(1)) > 0);
  const bool idle = io.stopped();
  io.restart();
  return idle;
}

void check_reply(std::string_view payload, std::int64_t id) {
  KR_FUZZ_CHECK(fuzz::is_utf8(payload));
  const Result<Json> reply = read_json(payload);
  KR_FUZZ_CHECK(reply.has_value() && reply->is_object());
  const JsonObject& members = reply->get_object();
  KR_FUZZ_CHECK(members.size() == 3);
  auto at = members.begin();
  KR_FUZZ_CHECK(at->key() == "re" && at->value().is_int64() && at->value().get_int64() == id);
  ++at;
  KR_FUZZ_CHECK(at->key() == "ok" && at->value().is_bool());
  const bool ok = at->value().get_bool();
  ++at;
  if (ok) {
    KR_FUZZ_CHECK(at->key() == "data" && at->value().is_object());
  } else {
    KR_FUZZ_CHECK(at->key() == "error" && at->value().is_string() && !at->value().get_string().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> lines;
  std::string_view input = fuzz::as_text(data, size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    lines.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  if (lines.empty()) return 0;

  asio::io_context io;
  const asio::any_io_executor executor = io.get_executor();
  auto extension = std::make_shared<MemoryExtension>();
  auto providers = std::make_shared<MemoryProviders>();
  auto vault = std::make_shared<MemorySecretStore>();
  auto clock = std::make_shared<FixedClock>();
  auto sleeper = std::make_shared<HeldSleeper>();
  if (Result<Json> storage = read_json(lines[0]); storage && storage->is_object())
    extension->storage = std::move(storage->get_object());

  // As the host loop builds it, with the extension in memory behind the AI and purchase sides; replies
  // leave through the host's own relay, whose queue the driver reads.
  auto outgoing = std::make_shared<FrameQueue>();
  auto autobuy = std::make_shared<AutoBuyState>(extension, clock);
  autobuy->waits = PurchaseWaits{std::chrono::milliseconds(0),
                                 {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}};
  auto ai = std::make_shared<AiModuleState>(extension, clock, providers, vault);
  ai->sleeper = sleeper;
  ai->set_hook(std::make_shared<AutoBuyRunHook>(autobuy));
  auto context = std::make_shared<const RequestContext>(RequestContext{
      "mgkcnjpaofhdiebklgmcpanjofkhdiem", std::make_shared<HostRelay>(outgoing), autobuy, ai, "fuzz"});

  std::int64_t requests = 0;
  std::vector<std::string> replies;
  auto collect = [&] {
    while (std::optional<std::string> frame = outgoing->pop()) {
      // A frame on the wire is its length in 4 little-endian bytes, then the JSON text.
      KR_FUZZ_CHECK(frame->size() >= 4);
      std::size_t length = 0;
      for (int i = 0; i < 4; ++i) length |= std::size_t{static_cast<unsigned char>((*frame)[i])} << (8 * i);
      KR_FUZZ_CHECK(length == frame->size() - 4);
      replies.push_back(frame->substr(4));
    }
  };
  int wake_ups = 0;
  // Runs everything started so far to its end: each wake-up the AI queue asks for is let go in turn, with
  // the clock moved on, up to the input's allowance.
  auto run_down = [&] {
    settle(io);
    collect();
    while (true) {
      // At most one wake-up of the queue is ever pending.
      KR_FUZZ_CHECK(sleeper->waits.size() <= 1);
      if (sleeper->waits.empty() || wake_ups == kMaxWakeUps) break;
      ++wake_ups;
      clock->now += sleeper->waits.front().ms;
      sleeper->release_first();
      settle(io);
      collect();
    }
  };

  for (std::size_t i = 1; i < lines.size() && requests < static_cast<std::int64_t>(kMaxRequests); ++i) {
    const std::string_view line = lines[i];
    if (line == "-") {
      run_down();
      continue;
    }
    if (line.starts_with('@')) {
      extension->marketplace.push_back(read_answer(line.substr(1)));
      continue;
    }
    if (line.starts_with('%')) {
      providers->answers.push_back(read_answer(line.substr(1)));
      continue;
    }
    const std::size_t space = line.find(' ');
    if (line.starts_with('!')) {
      if (space != std::string_view::npos)
        (void)vault->set(line.substr(1, space - 1), line.substr(space + 1));
      continue;
    }
    // The browser only sends well-formed UTF-8, and the host drops any frame that is not JSON.
    const std::string_view op = line.substr(0, space);
    if (!fuzz::is_utf8(op)) continue;
    JsonObject frame;
    frame["op"] = op;
    frame["id"] = ++requests;
    if (space != std::string_view::npos) {
      const std::string_view text = line.substr(space + 1);
      if (Result<Json> value = read_json(text)) {
        frame["data"] = std::move(*value);
      } else if (fuzz::is_utf8(text)) {
        frame["data"] = text;
      }
    }
    const Routed routed = route_frame(std::move(frame), context, executor);
    KR_FUZZ_CHECK(routed.handled && routed.request.has_value());
  }
  run_down();

  // What is still waiting is let go in a world where the AI is off, so that it ends without doing anything.
  extension->storage.clear();
  while (!sleeper->waits.empty()) sleeper->release_first();
  KR_FUZZ_CHECK(settle(io));
  collect();

  KR_FUZZ_CHECK(replies.size() == static_cast<std::size_t>(requests));
  std::vector<bool> answered(static_cast<std::size_t>(requests), false);
  for (const std::string& payload : replies) {
    const Result<Json> reply = read_json(payload);
    KR_FUZZ_CHECK(reply.has_value());
    const Json& re = member(*reply, "re");
    KR_FUZZ_CHECK(re.is_int64() && re.get_int64() >= 1 && re.get_int64() <= requests);
    const auto index = static_cast<std::size_t>(re.get_int64() - 1);
    KR_FUZZ_CHECK(!answered[index]);
    answered[index] = true;
    check_reply(payload, re.get_int64());
  }
  return 0;
}
