#include "wire.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace kr {
namespace {

// Serves scripted input in the given chunks (an empty chunk is an EINTR) and records what is written,
// accepting at most `write_limit` bytes per call and failing after `write_budget` bytes.
class ScriptedIo final : public FdIo {
 public:
  std::vector<std::string> chunks;
  std::size_t next = 0;
  std::string written;
  std::size_t write_limit = SIZE_MAX;
  std::size_t write_budget = SIZE_MAX;
  int interrupts_before_write = 0;
  std::function<void()> after_write;

  long read(void* buffer, std::size_t size) override {
    if (next == chunks.size()) return 0;
    std::string& chunk = chunks[next];
    if (chunk.empty()) {
      ++next;
      errno = EINTR;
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
};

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

TEST(FrameWriter, WritesWholeFramesDespiteShortAndInterruptedWrites) {
  ScriptedIo io;
  io.write_limit = 3;
  io.interrupts_before_write = 2;
  FrameQueue queue;
  ASSERT_TRUE(send_frame(queue, JsonObject{{"re", 1}, {"ok", true}}));
  ASSERT_TRUE(send_frame(queue, JsonObject{{"re", 2}}));
  const std::string expected = frame(R"({"re":1,"ok":true})") + frame(R"({"re":2})");
  // Closing once both frames are out ends the writer.
  io.after_write = [&] {
    if (io.written.size() == expected.size()) queue.close();
  };
  run_frame_writer(queue, io);
  EXPECT_EQ(io.written, expected);
}

TEST(FrameWriter, FailedOutputClosesTheQueueForLaterSenders) {
  ScriptedIo io;
  io.write_budget = 5;  // the output breaks inside the first frame
  FrameQueue queue;
  ASSERT_TRUE(send_frame(queue, JsonObject{{"re", 1}}));
  run_frame_writer(queue, io);  // returns on its own once the write fails
  EXPECT_TRUE(queue.closed());
  auto late = send_frame(queue, JsonObject{{"re", 2}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "extension déconnectée");
}

}  // namespace
}  // namespace kr
