// The memory a long busy session leaves behind, per kind of request: the built program driven as the browser
// drives it, a fake extension serving its storage, photos and notices, API keys in a real keyring, and the AI
// providers played by scripts/test/fake_provider.py inside scripts/test/in-provider-sandbox.
//
// One program runs the whole session. Per kind, a warm-up long enough for caches and the bounded stored
// values (200 kept results) to settle, a reading, the measured requests, a second reading: the counter is the
// difference in bytes per request. A reading: a quiet, one large item.parse after which the program gives
// freed memory back, a moment for that, then VmRSS. KR_BENCH_BASELINE=<another kestrova-core> runs the
// same session against that build too; KR_BENCH_KINDS="hello skipped" measures those kinds alone.
//
// A real session waits 30 s before a reading, the longest time limit of a host call, a keyring call or a
// provider request, so that nothing still waiting holds memory. Here every call is answered at once and every
// request is driven to its end, so no limit is running when a batch ends: the quiet need only see the last
// request's follow-up calls (the AI worker's last look at its queue) answered (KR_BENCH_QUIET_MS, 2 s by
// default). The program gives memory back 250 ms after the large frame; the reading waits a second.
//
// Needs root for the sandbox (run `sudo make bench`, or this program alone: it re-executes itself inside the
// sandbox). Not as root, it runs in a throwaway keyring only, and the kinds that need a provider are left
// out.
#include "host_process.hpp"
#include "item_page_fixture.hpp"
#include "pipe_client.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using kr::Json;
using kr::JsonObject;
using kr::test::FakeExtension;
using kr::test::HostProcess;
using namespace std::chrono_literals;

const std::string kGeminiKey = "AIzaSyKestrovaTest0123456789abcdefXYZ";
const std::string kExtensionId = "mgkcnjpaofhdiebklgmcpanjofkhdiem";
constexpr std::chrono::seconds kAnalysisWait{30};

bool provider_reachable() {
  return std::getenv("KR_PROVIDER_SANDBOX") != nullptr;
}

std::chrono::milliseconds quiet() {
  const char* ms = std::getenv("KR_BENCH_QUIET_MS");
  return std::chrono::milliseconds(ms != nullptr ? std::strtoull(ms, nullptr, 10) : 2000);
}

// KR_BENCH_KINDS="hello analysis" measures those kinds alone.
bool chosen(std::string_view kind) {
  const char* only = std::getenv("KR_BENCH_KINDS");
  if (only == nullptr || *only == '\0') return true;
  const std::string list = " " + std::string(only) + " ";
  return list.find(" " + std::string(kind) + " ") != std::string::npos;
}

std::string photo(int n) {
  return "https://images1.vinted.net/t/kestrova/" + std::to_string(n) + ".jpeg";
}

// A listing of its own for every request, as a session submits: the same one would be answered from the
// stored result.
Json listing(std::size_t n) {
  return JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(4242000 + n) + "-veste-en-jean"},
                    {"title", "Veste en jean"},
                    {"price", 35},
                    {"currency", "EUR"},
                    {"description", "Portée deux fois."},
                    {"photoUrls", kr::JsonArray{photo(1), photo(2)}},
                    {"stars", 4.8},
                    {"sellerReviews", 37}};
}

class Session {
 public:
  explicit Session(const std::string& binary)
      : host_(binary, {kr::test::kAllowedOrigin}, nullptr, kr::test::SessionBus::kTestsOwn) {
    extension_.images[photo(1)] = {"image/jpeg", "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJ"};
    extension_.images[photo(2)] = {"image/webp",
                                   "UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAwA0JaQAA3AA/vuUAAA="};
  }

  // The reply's "ok", or false when none came.
  bool request(std::string_view op, Json data) {
    const std::optional<Json> reply = extension_.request(op, std::move(data));
    forget_frames();
    return reply && kr::member(*reply, "ok") == Json(true) && kr::member(*reply, "data").is_object() &&
           kr::member(kr::member(*reply, "data"), "ok") != Json(false);
  }

  bool configure() {
    const bool stored = request(
        "ai.configure",
        kr::test::json(R"({"config":{"provider":"gemini","keys":{"gemini":")" + kGeminiKey + R"("}}})"));
    extension_.storage["aiConfig"] = kr::test::json(
        R"({"provider":"gemini","enabled":true,"costAcknowledged":true,"dailyLimit":1000000000,"notify":true})");
    return stored;
  }

  void set_autobuy(Json config) { extension_.storage["autoBuyConfig"] = std::move(config); }

  // Submits a new listing and serves the worker's calls until its result is stored and announced.
  bool analyse(std::size_t n) {
    // The spacing between analyses is the extension's stored value; a session this fast would wait on it.
    extension_.storage["aiAfter"] = 0;
    extension_.notifications.clear();
    const Json entry = listing(n);
    const std::string link(kr::member(entry, "url").get_string());
    if (!request("analysis.submit", JsonObject{{"entry", entry}})) return false;
    const bool done = extension_.serve_until(
        [&] {
          const Json& state = kr::member(kr::member(extension_.storage["aiResults"], link), "state");
          return state == Json("done") && !extension_.notifications.empty();
        },
        kAnalysisWait);
    forget_frames();
    return done;
  }

  bool submit_skipped(std::size_t n) {
    const std::optional<Json> reply =
        extension_.request("analysis.submit", JsonObject{{"entry", listing(n)}});
    forget_frames();
    return reply && kr::write_json(kr::member(*reply, "data")) == R"({"ok":true,"skipped":true})";
  }

  // The resident size once the program has given freed memory back, in bytes.
  long settled_rss() {
    extension_.serve_until([] { return false; }, quiet());
    static const std::string page = kr::bench::make_page(512 * 1024);
    request("item.parse", JsonObject{{"html", page}, {"itemId", kr::bench::kItemId}});
    extension_.serve_until([] { return false; }, 1s);
    return kr::bench::proc_status_kib(host_.pid(), "VmRSS") * 1024;
  }

 private:
  // Kept by the fake extension for tests; a session this long would pile them up.
  void forget_frames() { extension_.host_frames.clear(); }

  HostProcess host_;
  FakeExtension extension_{host_};
};

struct Kind {
  std::string name;
  std::size_t warm_up;
  std::size_t measured;
  bool needs_provider;
  std::function<bool(Session&, std::size_t)> run;
};

std::vector<Kind> kinds() {
  const Json hello = JsonObject{{"protocol", 1}, {"extensionId", kExtensionId}};
  return {
      {"hello", 300, 2000, false, [hello](Session& s, std::size_t) { return s.request("hello", hello); }},
      {"skipped", 300, 2000, false, [](Session& s, std::size_t n) { return s.submit_skipped(n); }},
      // The heap's free space takes a thousand analyses to settle: the memory kept grows by about 200
      // bytes an analysis from the 250th to the 1,250th, 100 from the 1,000th to the 2,000th, 50 from the
      // 1,750th to the 2,750th, while the blocks in use stay the same (775 kB after 250 as after 1,000).
      {"analysis", 1000, 1000, true, [](Session& s, std::size_t n) { return s.analyse(n); }},
      {"ai.models", 100, 500, true,
       [](Session& s, std::size_t) {
         return s.request("ai.models", JsonObject{{"provider", "gemini"}});
       }},
  };
}

// The session against one build; counters named after `target`.
bool run_session(benchmark::State& state, const std::string& target, const std::string& binary) {
  Session session(binary);
  if (!session.configure()) {
    state.SkipWithError("the program did not store the key in the keyring");
    return false;
  }
  const long start = session.settled_rss();
  std::size_t listing = 0;
  for (const Kind& kind : kinds()) {
    if (kind.needs_provider && !provider_reachable()) continue;
    if (!chosen(kind.name)) continue;
    // Over the purchase budget: the submission only stores its verdict.
    session.set_autobuy(kind.name == "skipped"
                            ? kr::test::json(R"({"enabled":true,"mode":"real","maxTotal":10})")
                            : Json(JsonObject{}));
    for (std::size_t i = 0; i < kind.warm_up + kind.measured; ++i) {
      if (i == kind.warm_up) state.counters[target + "_" + kind.name + "_before_B"] = session.settled_rss();
      if (!kind.run(session, listing++)) {
        state.SkipWithError((target + ": a " + kind.name + " request failed").c_str());
        return false;
      }
    }
    const double before = state.counters[target + "_" + kind.name + "_before_B"];
    state.counters.erase(target + "_" + kind.name + "_before_B");
    state.counters[target + "_" + kind.name + "_B/req"] =
        (static_cast<double>(session.settled_rss()) - before) / static_cast<double>(kind.measured);
  }
  const long end = session.settled_rss();
  state.counters[target + "_session_start_KiB"] = static_cast<double>(start) / 1024;
  state.counters[target + "_session_end_KiB"] = static_cast<double>(end) / 1024;
  return true;
}

void BM_LongSession(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_session(state, "host", KR_CORE_BINARY)) return;
    if (const char* baseline = std::getenv("KR_BENCH_BASELINE"); baseline != nullptr && *baseline != '\0') {
      if (!run_session(state, "baseline", baseline)) return;
    }
  }
  if (!provider_reachable())
    state.SetLabel("not in the provider sandbox (needs root): analysis and ai.models left out");
}
BENCHMARK(BM_LongSession)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

// Outside a keyring of its own, the program starts itself again inside one: the provider sandbox as root,
// else a throwaway keyring alone.
int run_in_keyring(char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot find its own program: %s\n", argv[0], ec.message().c_str());
    return 1;
  }
  std::vector<std::string> args = {
      ::geteuid() == 0 ? KR_SCRIPTS_DIR "/test/in-provider-sandbox" : KR_SCRIPTS_DIR "/test/with-keyring",
      self.string()};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.emplace_back(*arg);
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  std::perror(raw[0]);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KR_TEST_KEYRING") == nullptr) return run_in_keyring(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
