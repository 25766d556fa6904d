// The built host through real pipes, against a plain echo (cat) of the same frames through the same kind
// of pipes: a ping round trip, item.parse of a 4 MB page, start-up to the first reply, and resident memory.
#include "../kr-host/tests/e2e/host_process.hpp"
#include "item_page_fixture.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

namespace {

using kr::test::HostProcess;
using kr::test::kAllowedOrigin;

const std::string kPing = R"({"op":"ping","id":1})";

std::string item_parse_request() {
  kr::JsonObject data;
  data["html"] = kr::bench::make_page(4 << 20);
  data["itemId"] = kr::bench::kItemId;
  kr::JsonObject request;
  request["op"] = "item.parse";
  request["id"] = 1;
  request["data"] = std::move(data);
  return kr::write_json(request);
}

void round_trips(benchmark::State& state, HostProcess& process, const std::string& request) {
  const std::string frame = kr::test::frame_bytes(request);
  // An echo starts answering before the frame is whole, so a frame larger than a pipe's buffer is written
  // from a second thread while this one reads.
  const bool large = frame.size() > 16 * 1024;
  for (auto _ : state) {
    bool sent = true;
    std::thread writer;
    if (large) {
      writer = std::thread([&] { sent = process.send_raw(frame); });
    } else {
      sent = process.send_raw(frame);
    }
    const bool answered = sent && process.read_frame().has_value();
    if (writer.joinable()) writer.join();
    if (!sent || !answered) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_PingHost(benchmark::State& state) {
  HostProcess host(KR_CORE_BINARY, {kAllowedOrigin});
  round_trips(state, host, kPing);
}
BENCHMARK(BM_PingHost)->Unit(benchmark::kMicrosecond);

void BM_PingEcho(benchmark::State& state) {
  HostProcess echo("/bin/cat", {});
  round_trips(state, echo, kPing);
}
BENCHMARK(BM_PingEcho)->Unit(benchmark::kMicrosecond);

void BM_ItemParse4MBHost(benchmark::State& state) {
  HostProcess host(KR_CORE_BINARY, {kAllowedOrigin});
  round_trips(state, host, item_parse_request());
}
BENCHMARK(BM_ItemParse4MBHost)->Unit(benchmark::kMillisecond);

void BM_ItemParse4MBEcho(benchmark::State& state) {
  HostProcess echo("/bin/cat", {});
  round_trips(state, echo, item_parse_request());
}
BENCHMARK(BM_ItemParse4MBEcho)->Unit(benchmark::kMillisecond);

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_StartToFirstReply(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    HostProcess host(KR_CORE_BINARY, {kAllowedOrigin});
    if (!host.send(kPing) || !host.read_frame()) {
      state.SkipWithError("no reply");
      break;
    }
    state.PauseTiming();
    rss = resident_kib(host.pid());
    host.close_stdin();
    host.wait_exit();
    state.ResumeTiming();
  }
  state.counters["rss_kib_after_start"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToFirstReply)->Unit(benchmark::kMillisecond);

}  // namespace
