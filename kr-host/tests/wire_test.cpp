#include "wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace kr {
namespace {

namespace asio = boost::asio;

// A chunk that makes the next read fail with EAGAIN, as an empty pipe does.
const std::string kWouldBlock = "<would block>";

// Serves scripted input in the given chunks (an empty chunk is an EINTR, kWouldBlock an EAGAIN) and records
// what is written, accepting at most `write_limit` bytes per call and failing after `write_budget` bytes.
// On the loop, read_some retries interrupted reads and waits out empty pipes as the loop does (the waits
// are counted; with `waits_fail` a wait fails), and a wait for the output returns at once.
class ScriptedIo final : public AsyncFdIo {
 public:
  std::vector<std::string> chunks;
  int would_block_before_write = 0;
  std::size_t block_once_at = SIZE_MAX;  // one EAGAIN once this much is written
  bool waits_fail = false;
  int read_waits = 0;
  int write_waits = 0;
  std::size_t next = 0;
  std::string written;
  std::size_t write_limit = SIZE_MAX;
  std::size_t write_budget = SIZE_MAX;
  int interrupts_before_write = 0;
  std::function<void()> after_write;

  long read(void* buffer, std::size_t size) override {
    if (next == chunks.size()) return 0;
    std::string& chunk = chunks[next];
    if (chunk.empty() || chunk == kWouldBlock) {
      errno = chunk.empty() ? EINTR : EAGAIN;
      ++next;
      return -1;
    }
    const std::size_t n = std::min(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) ++next;
    return static_cast<long>(n);
  }

  long write(const void* buffer, std::size_t size) override {
    if (interrupts_before_write > 0) {
      --interrupts_before_write;
      errno = EINTR;
      return -1;
    }
    if (would_block_before_write > 0 || written.size() >= block_once_at) {
      if (would_block_before_write > 0) --would_block_before_write;
      if (written.size() >= block_once_at) block_once_at = SIZE_MAX;
      errno = EAGAIN;
      return -1;
    }
    if (write_budget == 0) {
      errno = EPIPE;
      return -1;
    }
    const std::size_t n = std::min({size, write_limit, write_budget});
    written.append(static_cast<const char*>(buffer), n);
    write_budget -= n;
    if (after_write) after_write();
    return static_cast<long>(n);
  }

  asio::awaitable<long> read_some(void* buffer, std::size_t size) override {
    while (true) {
      const long n = read(buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        ++read_waits;
        if (waits_fail) co_return -1;
        continue;
      }
      co_return n;
    }
  }
  asio::awaitable<bool> writable() override {
    ++write_waits;
    co_return !waits_fail;
  }
};

// Runs a task to its end on a loop of its own.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> out;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  loop.run();
  return std::move(*out);
}

// Every payload the loop's reader gives until it gives none.
std::vector<std::string> read_all_on_loop(ScriptedIo& io) {
  return run([](ScriptedIo& io) -> asio::awaitable<std::vector<std::string>> {
    FrameAssembler input;
    std::vector<std::string> payloads;
    while (auto payload = co_await read_frame_payload(io, input)) payloads.push_back(std::move(*payload));
    co_return payloads;
  }(io));
}

std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

std::string frame(std::string_view payload) {
  return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

TEST(FrameReader, ReadsFramesSplitAcrossShortReadsAndInterrupts) {
  ScriptedIo io;
  const std::string bytes = frame(R"({"op":"ping","id":1})") + frame(" {} ");
  // One byte at a time, with an interrupted read in between.
  for (char c : bytes) {
    io.chunks.emplace_back(1, c);
    io.chunks.emplace_back();
  }
  auto first = read_frame_payload(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"op":"ping","id":1})");
  auto second = read_frame_payload(io);
  ASSERT_TRUE(second);
  auto value = parse_frame_payload(*second);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_object() && value->as_object().empty());
  EXPECT_FALSE(read_frame_payload(io));  // clean end of input
}

TEST(FrameReader, EndsOnTruncationAndOversize) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"two of four length bytes", std::string("\x05\x00", 2)},
      {"end inside the payload", header(10) + "{\"a\":"},
      {"one byte above the limit", header(kMaxInboundPayload + 1) + "{}"},
      {"largest length", header(0xFFFFFFFFu)},
  };
  for (const auto& c : cases) {
    ScriptedIo io;
    io.chunks = {c.input};
    EXPECT_FALSE(read_frame_payload(io)) << c.name;
  }
}

TEST(FrameLimits, AreTheBrowsersOwn) {
  EXPECT_EQ(kMaxInboundPayload, 67'108'864u);  // 64 MiB from the browser
  EXPECT_EQ(kMaxOutboundJson, 1'048'576u);     // 1 MiB to the browser
}

TEST(FrameReader, AcceptsAPayloadOfExactlyTheLimit) {
  std::string payload = "\"" + std::string(kMaxInboundPayload - 2, 'x') + "\"";
  ScriptedIo io;
  io.chunks = {header(kMaxInboundPayload), payload};
  auto read = read_frame_payload(io);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxInboundPayload);
  EXPECT_TRUE(parse_frame_payload(*read));
}

TEST(FrameReader, PayloadMustBeExactlyOneJsonValue) {
  EXPECT_FALSE(parse_frame_payload(""));
  EXPECT_FALSE(parse_frame_payload("{} x"));
  EXPECT_FALSE(parse_frame_payload("{\"a\":\"\xff\"}"));
  EXPECT_TRUE(parse_frame_payload(" \t\r\n{}\n"));
}

TEST(FrameWriter, EncodesLittleEndianLengthAndUtf8Text) {
  auto encoded = encode_frame(JsonObject{{"t", "é"}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, header(10) + "{\"t\":\"\xc3\xa9\"}");
}

TEST(FrameWriter, RefusesJsonAboveOneMebibyte) {
  // {"s":"..."} carries 8 bytes around the text.
  const std::size_t overhead = 8;
  auto at_limit = encode_frame(JsonObject{{"s", std::string(kMaxOutboundJson - overhead, 'a')}});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxOutboundJson + 4);
  auto above = encode_frame(JsonObject{{"s", std::string(kMaxOutboundJson - overhead + 1, 'a')}});
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), "message trop volumineux pour le navigateur (1 Mo au plus)");
}

TEST(FrameWriter, WritesWholeFramesDespiteShortInterruptedAndBlockedWrites) {
  ScriptedIo io;
  io.write_limit = 3;
  io.interrupts_before_write = 2;
  io.would_block_before_write = 2;
  auto io_ptr = std::shared_ptr<ScriptedIo>(&io, [](ScriptedIo*) {});
  auto queue = std::make_shared<FrameQueue>();
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", 1}, {"ok", true}}));
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", 2}}));
  const std::string expected = frame(R"({"re":1,"ok":true})") + frame(R"({"re":2})");
  // Closing once both frames are out ends the writer.
  io.after_write = [&] {
    if (io.written.size() == expected.size()) queue->close();
  };
  run([&]() -> asio::awaitable<bool> {
    co_await frame_writer(queue, io_ptr);
    co_return true;
  }());
  EXPECT_EQ(io.written, expected);
  EXPECT_EQ(io.write_waits, 2);
}

// A frame sent while the writer idles leaves within the send; once the output is full, the rest of it and
// every later frame wait for the writer, in order.
TEST(FrameWriter, FramesSentToAnIdleWriterLeaveAtOnceAndInOrder) {
  ScriptedIo io;
  io.write_limit = 4;
  auto io_ptr = std::shared_ptr<ScriptedIo>(&io, [](ScriptedIo*) {});
  auto queue = std::make_shared<FrameQueue>();
  asio::io_context loop;
  bool ended = false;
  asio::co_spawn(loop, frame_writer(queue, io_ptr), [&](std::exception_ptr e) {
    if (e) std::abort();
    ended = true;
  });
  loop.poll();  // the writer now waits for a frame

  const std::string a = frame(R"({"re":"a"})");
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", "a"}}));
  EXPECT_EQ(io.written, a);  // no loop turn needed

  io.block_once_at = a.size() + 6;  // the output fills up inside b
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", "b"}}));
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", "c"}}));
  EXPECT_EQ(io.written.size(), a.size() + 8);  // two writes of four bytes, then a full output
  loop.restart();
  loop.poll();
  EXPECT_EQ(io.written, a + frame(R"({"re":"b"})") + frame(R"({"re":"c"})"));

  io.write_budget = 0;  // a broken output, met by a send to the idle writer
  ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", "d"}}));
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(send_frame(*queue, JsonObject{{"re", "e"}}).error(), "extension déconnectée");
  loop.restart();
  loop.run();
  EXPECT_TRUE(ended);
}

TEST(FrameWriter, FailedOutputClosesTheQueueForLaterSenders) {
  struct Case {
    const char* name;
    std::size_t write_budget;
    bool waits_fail;
  };
  const Case cases[] = {
      {"the output breaks inside the first frame", 5, false},
      {"waiting for a full output fails", SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    ScriptedIo io;
    io.write_budget = c.write_budget;
    io.waits_fail = c.waits_fail;
    io.would_block_before_write = c.waits_fail ? 1 : 0;
    auto io_ptr = std::shared_ptr<ScriptedIo>(&io, [](ScriptedIo*) {});
    auto queue = std::make_shared<FrameQueue>();
    ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", 1}}));
    ASSERT_TRUE(send_frame(*queue, JsonObject{{"re", 2}}));
    // The writer ends on its own once the output fails.
    run([&]() -> asio::awaitable<bool> {
      co_await frame_writer(queue, io_ptr);
      co_return true;
    }());
    EXPECT_TRUE(queue->closed()) << c.name;
    EXPECT_FALSE(queue->pop()) << c.name;  // what was queued is dropped
    auto late = send_frame(*queue, JsonObject{{"re", 3}});
    ASSERT_FALSE(late) << c.name;
    EXPECT_EQ(late.error(), "extension déconnectée");
  }
}

TEST(LoopFrameReader, ReadsFramesAcrossShortReadsInterruptsAndEmptyPipes) {
  ScriptedIo io;
  const std::string small = frame(R"({"op":"ping","id":1})") + frame(" {} ");
  // One byte at a time, each followed by an interrupted read and an empty pipe.
  for (char c : small) {
    io.chunks.emplace_back(1, c);
    io.chunks.emplace_back();
    io.chunks.push_back(kWouldBlock);
  }
  // A payload larger than the read-ahead, arriving in three pieces, then three frames in one read.
  const std::string large = "\"" + std::string(200'000, 'x') + "\"";
  const std::string large_frame = frame(large);
  io.chunks.push_back(large_frame.substr(0, 3));
  io.chunks.push_back(large_frame.substr(3, 70'000));
  io.chunks.push_back(kWouldBlock);
  io.chunks.push_back(large_frame.substr(70'003) + frame("1") + frame("[2]") + frame("3"));

  const std::vector<std::string> expected = {R"({"op":"ping","id":1})", " {} ", large, "1", "[2]", "3"};
  EXPECT_EQ(read_all_on_loop(io), expected);
  EXPECT_EQ(io.read_waits, static_cast<int>(small.size()) + 1);
}

// Both readers, the loop's and the reading thread's, on the ways an input can end.
TEST(FrameReaders, EndOnTruncationOversizeAndFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;  // read before the end
    bool waits_fail = false;
  };
  const Case cases[] = {
      {"empty input", {}, {}},
      {"two of four length bytes", {std::string("\x05\x00", 2)}, {}},
      {"end inside the payload", {header(10) + "{\"a\":"}, {}},
      {"a whole frame, then the end inside the next length",
       {frame("{}") + std::string("\x02\x00", 2)},
       {"{}"}},
      {"one byte above the limit", {header(kMaxInboundPayload + 1) + "{}"}, {}},
      {"largest length", {frame("1") + header(0xFFFFFFFFu) + frame("2")}, {"1"}},
      {"a length of zero", {header(0) + frame("1")}, {"", "1"}},
      {"waiting for input fails", {frame("1"), kWouldBlock, frame("2")}, {"1"}, true},
  };
  for (const Case& c : cases) {
    ScriptedIo on_loop;
    on_loop.chunks = c.chunks;
    on_loop.waits_fail = c.waits_fail;
    EXPECT_EQ(read_all_on_loop(on_loop), c.payloads) << c.name;

    if (c.waits_fail) continue;  // a reading thread blocks instead of waiting
    ScriptedIo blocking;
    blocking.chunks = c.chunks;
    std::vector<std::string> payloads;
    while (auto payload = read_frame_payload(blocking)) payloads.push_back(std::move(*payload));
    EXPECT_EQ(payloads, c.payloads) << c.name;
  }
}

TEST(LoopFrameReader, AcceptsAPayloadOfExactlyTheLimit) {
  ScriptedIo io;
  io.chunks.push_back(header(kMaxInboundPayload) + "\"");
  constexpr std::size_t kPiece = 4 << 20;
  for (std::size_t left = kMaxInboundPayload - 2; left > 0; left -= std::min(left, kPiece)) {
    io.chunks.push_back(std::string(std::min(left, kPiece), 'x'));
  }
  io.chunks.back() += "\"";
  auto payloads = read_all_on_loop(io);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), kMaxInboundPayload);
  EXPECT_TRUE(parse_frame_payload(payloads[0]));
}

}  // namespace
}  // namespace kr
