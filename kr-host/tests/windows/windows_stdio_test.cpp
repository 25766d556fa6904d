// The host's standard input and output on Windows, through real anonymous pipes opened in the C runtime's
// default text mode, as the browser hands them over: frames must pass byte for byte both ways. Text mode
// would drop the CR of a CR LF, end the input at a Ctrl-Z and add a CR before every LF written.
#include "platform/host_platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kr {
namespace {

namespace asio = boost::asio;

constexpr unsigned kPipeSize = 64 * 1024;

std::string frame_bytes(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

// A pipe as the C runtime opens it by default (text mode); both ends closed with the object.
struct TextPipe {
  int read_end = -1;
  int write_end = -1;
  TextPipe() {
    int fds[2];
    if (::_pipe(fds, kPipeSize, _O_TEXT) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
  ~TextPipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::_close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::_close(write_end);
    write_end = -1;
  }
};

// Writes raw bytes from another thread, as the browser does; the write end is closed at the end.
std::thread feed(TextPipe& pipe, std::string bytes) {
  return std::thread([&pipe, bytes = std::move(bytes)] {
    // The feeder's own end must not translate anything either.
    (void)::_setmode(pipe.write_end, _O_BINARY);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const int n = ::_write(pipe.write_end, rest.data(),
                             static_cast<unsigned>(std::min<std::size_t>(rest.size(), 1 << 20)));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pipe.close_write();
  });
}

// Every payload the host's input gives until it ends.
std::vector<std::string> read_all_payloads(TextPipe& input, TextPipe& output) {
  asio::io_context loop(1);
  HostIo io = open_host_io(loop.get_executor(), input.read_end, output.write_end);
  std::vector<std::string> payloads;
  // The reading thread hands frames over by posting: the loop must wait for them.
  auto work = asio::make_work_guard(loop);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        while (auto payload = co_await io.input->next()) payloads.push_back(std::move(*payload));
        work.reset();
      },
      asio::detached);
  loop.run();
  return payloads;
}

TEST(WindowsStdio, InboundFramesPassByteForByte) {
  // CR LF as JSON white space, a lone CR and a Ctrl-Z (text mode's end of file) in the payloads, and lengths
  // whose bytes are CR LF (2,573 = 0x0A0D) and Ctrl-Z (26).
  const std::string crlf = "\r\n{\"a\":\"x\"}\r\n";
  const std::string carriage_return = "{\"b\":1}\r";
  std::string long_crlf = "{\"c\":\"" + std::string(2573 - 10, 'y') + "\"}\r\n";
  const std::string ctrl_z_length = "{\"d\":\"" + std::string(26 - 8, 'z') + "\"}";
  const std::string ctrl_z_inside = "{\"e\":\"\x1a\"}";
  ASSERT_EQ(long_crlf.size(), 0x0A0Du);
  ASSERT_EQ(ctrl_z_length.size(), 0x1Au);
  const std::vector<std::string> sent = {crlf, carriage_return, long_crlf, ctrl_z_length, ctrl_z_inside};

  TextPipe input, output;
  std::string bytes;
  for (const auto& payload : sent) bytes += frame_bytes(payload);
  std::thread feeder = feed(input, bytes);
  const std::vector<std::string> received = read_all_payloads(input, output);
  feeder.join();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(received[i] == sent[i]) << i;
  }
}

// The reading thread stays a couple of frames ahead of the loop and waits for it in between: a long run
// of frames, each handed over one at a time, must keep going (a missed wake-up stalls it).
TEST(WindowsStdio, ManyFramesPassInOrder) {
  std::vector<std::string> sent;
  std::string bytes;
  for (int i = 0; i < 20'000; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + "}" + std::string(static_cast<std::size_t>(i % 7), ' '));
    bytes += frame_bytes(sent.back());
  }
  TextPipe input, output;
  std::thread feeder = feed(input, bytes);
  const std::vector<std::string> received = read_all_payloads(input, output);
  feeder.join();
  EXPECT_TRUE(received == sent) << received.size();
}

TEST(WindowsStdio, ALargestFrameWithLineEndsPassesWhole) {
  // 64 MiB exactly, the inbound limit, with a CR LF pair in every 4 KiB.
  std::string payload(67'108'864, 'q');
  for (std::size_t at = 0; at + 1 < payload.size(); at += 4096) payload.replace(at, 2, "\r\n");

  TextPipe input, output;
  std::thread feeder = feed(input, frame_bytes(payload) + frame_bytes("{}"));
  const std::vector<std::string> received = read_all_payloads(input, output);
  feeder.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].size(), payload.size());
  EXPECT_TRUE(received[0] == payload);
  EXPECT_EQ(received[1], "{}");
}

TEST(WindowsStdio, OutboundFramesPassByteForByte) {
  // A JSON of 10 bytes has the length byte LF; one of 13 bytes, CR.
  const std::string payloads[] = {R"({"a":"bc"})", R"({"a":"bcdef"})",
                                  std::string(R"({"n":")") + std::string(2573 - 8, 'n') + "\"}"};
  TextPipe input, output;
  std::string expected;
  for (const auto& payload : payloads) expected += frame_bytes(payload);
  std::string got;
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    (void)::_setmode(output.read_end, _O_BINARY);
    char buffer[4096];
    while (true) {
      const int n = ::_read(output.read_end, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      received = got.size();
    }
  });
  asio::io_context loop(1);
  {
    HostIo io = open_host_io(loop.get_executor(), input.read_end, output.write_end);
    for (const auto& payload : payloads) {
      asio::co_spawn(
          loop,
          [&, frame = frame_bytes(payload)]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await write_all(*io.output, frame));
          },
          asio::detached);
    }
    loop.run();
    // The writing thread puts them on the pipe after the loop has handed them over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received < expected.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  output.close_write();
  input.close_write();
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace kr
