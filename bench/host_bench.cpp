// The built host through real pipes against a raw echo (cat) of the same frames, driven by the same client:
// ping round trips, item.parse of 1 MB and 4 MB pages, and the host's resident memory and idle CPU.
//
// Each benchmark iteration is one round that runs every target once, in an order rotated by the round, so
// that the machine's noise hits all targets alike; the counters are the median over rounds. A minimal
// Python host joins the ping rounds, and KR_BENCH_BASELINE=<path of another kestrova-core> adds that build
// to every round (to compare two builds in one run). CPU per trip is the child's user + system time from
// wait4, start-up included, divided by the trips it served.
#include "item_page_fixture.hpp"
#include "pipe_client.hpp"

#include "base/js.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kr::bench::PipeChild;

constexpr const char* kOrigin = "chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem/";

struct Target {
  std::string name;
  std::vector<std::string> argv;
};

std::vector<Target> hosts() {
  std::vector<Target> out{{"host", {KR_CORE_BINARY, kOrigin}}};
  if (const char* baseline = std::getenv("KR_BENCH_BASELINE"); baseline != nullptr && *baseline != '\0')
    out.push_back({"baseline", {baseline, kOrigin}});
  return out;
}

std::vector<Target> targets(bool with_python) {
  std::vector<Target> out = hosts();
  out.push_back({"echo", {"/bin/cat"}});
  if (with_python && ::access("/usr/bin/python3", X_OK) == 0)
    out.push_back({"python", {"/usr/bin/python3", KR_BENCH_DIR "/minimal_host.py"}});
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string& ping_frame() {
  static const std::string frame = kr::bench::frame_bytes(R"({"op":"ping","id":1})");
  return frame;
}

const std::string& item_parse_frame(std::size_t page_bytes) {
  static std::map<std::size_t, std::string> frames;
  auto& frame = frames[page_bytes];
  if (frame.empty()) {
    kr::JsonObject data;
    data["html"] = kr::bench::make_page(page_bytes);
    data["itemId"] = kr::bench::kItemId;
    kr::JsonObject request;
    request["op"] = "item.parse";
    request["id"] = 1;
    request["data"] = std::move(data);
    frame = kr::bench::frame_bytes(kr::write_json(request));
  }
  return frame;
}

// Per target, one value per round.
using Samples = std::map<std::string, std::vector<double>>;

void report(benchmark::State& state, const Samples& samples) {
  for (const auto& [name, values] : samples) state.counters[name] = kr::bench::median_of(values);
}

// Per round and target: `trips` sequential pings in one process, after 100 to warm it up.
void BM_Ping(benchmark::State& state) {
  const auto trips = static_cast<std::size_t>(state.range(0));
  const std::vector<Target> all = targets(true);
  Samples samples;
  std::map<std::string, std::vector<double>> ratio_median, ratio_cpu, ratio_cpu_python;
  std::size_t round = 0;
  for (auto _ : state) {
    std::map<std::string, double> median, cpu;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Target& target = all[(k + round) % all.size()];
      PipeChild child(target.argv);
      for (int i = 0; i < 100; ++i) {
        if (!child.round_trip(ping_frame())) state.SkipWithError("no reply");
      }
      std::vector<double> trip(trips);
      for (std::size_t i = 0; i < trips; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!child.round_trip(ping_frame())) {
          state.SkipWithError("no reply");
          return;
        }
        trip[i] = seconds_since(start) * 1e6;
      }
      const double cpu_us = child.finish() / static_cast<double>(trips + 100) * 1e6;
      const kr::bench::TripStats stats = kr::bench::trip_stats(std::move(trip));
      samples[target.name + "_mean_us"].push_back(stats.mean);
      samples[target.name + "_median_us"].push_back(stats.median);
      samples[target.name + "_p99_us"].push_back(stats.p99);
      samples[target.name + "_cpu_us"].push_back(cpu_us);
      median[target.name] = stats.median;
      cpu[target.name] = cpu_us;
    }
    for (const Target& host : hosts()) {
      samples[host.name + "/echo_median"].push_back(median[host.name] / median["echo"]);
      samples[host.name + "/echo_cpu"].push_back(cpu[host.name] / cpu["echo"]);
      if (cpu.contains("python"))
        samples[host.name + "/python_cpu"].push_back(cpu[host.name] / cpu["python"]);
    }
    ++round;
  }
  report(state, samples);
}
BENCHMARK(BM_Ping)->Arg(5000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Per round and target: `trips` item.parse round trips of one page size in one process; the round's figure
// is the median trip.
void BM_ItemParse(benchmark::State& state) {
  const auto page_bytes = static_cast<std::size_t>(state.range(0));
  constexpr int kTrips = 7;
  const std::string& frame = item_parse_frame(page_bytes);
  const std::vector<Target> all = targets(false);
  Samples samples;
  std::size_t round = 0;
  for (auto _ : state) {
    std::map<std::string, double> ms;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Target& target = all[(k + round) % all.size()];
      PipeChild child(target.argv);
      if (!child.round_trip(ping_frame())) state.SkipWithError("no reply");
      std::vector<double> trip(kTrips);
      for (int i = 0; i < kTrips; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!child.round_trip(frame)) {
          state.SkipWithError("no reply");
          return;
        }
        trip[i] = seconds_since(start) * 1e3;
      }
      if (target.name != "echo" &&
          child.last_payload().find(R"("ok":true,"unavailable")") == std::string::npos)
        state.SkipWithError("the host read no item from the page");
      const double cpu_ms = child.finish() / kTrips * 1e3;
      const double median = kr::bench::median_of(trip);
      samples[target.name + "_ms"].push_back(median);
      samples[target.name + "_cpu_ms"].push_back(cpu_ms);
      samples[target.name + "_MB/s"].push_back(static_cast<double>(frame.size()) / (median * 1e-3) / 1e6);
      ms[target.name] = median;
    }
    for (const Target& host : hosts())
      samples[host.name + "/echo_throughput"].push_back(ms["echo"] / ms[host.name]);
    ++round;
  }
  report(state, samples);
}
BENCHMARK(BM_ItemParse)->Arg(1 << 20)->Arg(4 << 20)->Iterations(5)->Unit(benchmark::kMillisecond);

// Resident memory after start and after ten 4 MB item.parse frames and a second of idleness, and the CPU
// used during the second idle second.
void BM_HostMemory(benchmark::State& state) {
  using namespace std::chrono_literals;
  const std::string& frame = item_parse_frame(4 << 20);
  Samples samples;
  for (auto _ : state) {
    for (const Target& target : hosts()) {
      PipeChild child(target.argv);
      if (!child.round_trip(ping_frame())) state.SkipWithError("no reply");
      std::this_thread::sleep_for(300ms);
      const long at_start = kr::bench::proc_status_kib(child.pid(), "VmRSS");
      for (int i = 0; i < 10; ++i) {
        if (!child.round_trip(frame)) state.SkipWithError("no reply");
      }
      std::this_thread::sleep_for(1s);
      const long after = kr::bench::proc_status_kib(child.pid(), "VmRSS");
      // A second more with nothing to do: the idle host should use no CPU at all.
      const double cpu_before_idle = kr::bench::proc_cpu_seconds(child.pid());
      std::this_thread::sleep_for(1s);
      const double idle_cpu = kr::bench::proc_cpu_seconds(child.pid()) - cpu_before_idle;
      samples[target.name + "_rss_start_KiB"].push_back(static_cast<double>(at_start));
      samples[target.name + "_rss_after_KiB"].push_back(static_cast<double>(after));
      samples[target.name + "_rss_growth_KiB"].push_back(static_cast<double>(after - at_start));
      samples[target.name + "_idle_cpu_ms/s"].push_back(idle_cpu * 1e3);
    }
  }
  report(state, samples);
}
BENCHMARK(BM_HostMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Spawn to the first ping reply.
void BM_StartToFirstReply(benchmark::State& state) {
  for (auto _ : state) {
    PipeChild host({KR_CORE_BINARY, kOrigin});
    if (!host.round_trip(ping_frame())) {
      state.SkipWithError("no reply");
      break;
    }
    state.PauseTiming();
    host.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstReply)->Unit(benchmark::kMillisecond);

}  // namespace
