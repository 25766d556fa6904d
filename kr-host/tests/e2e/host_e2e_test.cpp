#include "host_process.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

using test::HostProcess;
using test::kAllowedOrigin;

const std::string kBinary = KR_CORE_BINARY;

// A request id of `size` characters that tells request `n` apart.
std::string ping_id(int n, std::size_t size) {
  std::string id = std::to_string(n) + "-";
  id.resize(size, 'i');
  return id;
}

TEST(HostEntry, ExitCodesTellTheCallerCheck) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      // An allowed caller whose input ends at once; a further argument is ignored.
      {{kAllowedOrigin}, 0},
      {{kAllowedOrigin, "--parent-window=0"}, 0},
      // A well-formed origin of another extension.
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, 3},
      // The first origin counts.
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", kAllowedOrigin}, 3},
      // Not origins (upper case, a letter beyond p, no final slash): the installer gets every argument and
      // refuses them.
      {{"chrome-extension://MGKCNJPAOFHDIEBKLGMCPANJOFKHDIEM/"}, 2},
      {{"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiez/"}, 2},
      {{"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem"}, 2},
      {{"--install", "--uninstall"}, 2},
  };
  for (const auto& c : cases) {
    HostProcess host(kBinary, c.args);
    host.close_stdin();
    EXPECT_TRUE(host.output_ends()) << c.args[0];
    EXPECT_EQ(host.wait_exit(), c.code) << c.args[0];
  }
}

TEST(HostEntry, AnswersPingAndUnknownOperations) {
  HostProcess host(kBinary, {kAllowedOrigin});
  ASSERT_TRUE(host.send(R"({"op":"ping","id":1})"));
  EXPECT_EQ(host.reply(), R"({"re":1,"ok":true,"data":{}})");
  ASSERT_TRUE(host.send(R"({"id":"x","op":"Ping"})"));
  EXPECT_EQ(host.reply(), R"({"re":"x","ok":false,"error":"opération inconnue : Ping"})");
  ASSERT_TRUE(host.send(R"({"op":"","id":2})"));
  EXPECT_EQ(host.reply(), R"({"re":2,"ok":false,"error":"opération inconnue : "})");
  ASSERT_TRUE(host.send(R"({"op":"prefilter.batch","id":3})"));
  EXPECT_EQ(host.reply(), R"({"re":3,"ok":true,"data":{"verdicts":[]}})");
  ASSERT_TRUE(host.send(R"({"op":"item.parse","id":4})"));
  EXPECT_EQ(host.reply(), R"({"re":4,"ok":true,"data":{"ok":false,"session":{}}})");
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.stderr_text(), "");
}

// Standard input and output carry bytes unchanged: no line-end translation (the C runtime's default on
// Windows) in either direction. The request's length bytes are CR LF (2,573 = 0x0A0D) and its JSON has CR LF
// around it; the reply's length has the byte LF (2,577 = 0x0A11).
TEST(HostEntry, FramesPassByteForByte) {
  const std::string id(2548, 'i');
  const std::string request = "\r\n{\"op\":\"ping\",\"id\":\"" + id + "\"}\r\n";
  const std::string reply = R"({"re":")" + id + R"(","ok":true,"data":{}})";
  ASSERT_EQ(request.size(), 0x0A0Du);
  ASSERT_EQ(reply.size(), 0x0A11u);
  HostProcess host(kBinary, {kAllowedOrigin});
  ASSERT_TRUE(host.send(request));
  EXPECT_EQ(host.reply(), reply);
  ASSERT_TRUE(host.send(request));
  EXPECT_EQ(host.reply(), reply);
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostEntry, BadFramesEndTheHostSilently) {
  const std::string oversize("\x01\x00\x00\x04", 4);  // 67,108,865
  const std::string cases[] = {
      oversize,
      test::frame_bytes("{\"op\":\"ping\""),              // not JSON
      test::frame_bytes(""), std::string("\x05\x00", 2),  // input ends inside the length
  };
  for (const auto& bytes : cases) {
    HostProcess host(kBinary, {kAllowedOrigin});
    ASSERT_TRUE(host.send_raw(bytes));
    if (bytes.size() == 2) host.close_stdin();
    // The host ends while its input is still open, without writing anything.
    EXPECT_TRUE(host.output_ends());
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

TEST(HostEntry, InputEndingInsideAFrameEndsWithZero) {
  HostProcess host(kBinary, {kAllowedOrigin});
  // A request in flight and a frame cut short: the process still ends with 0.
  ASSERT_TRUE(host.send(R"({"op":"ping","id":1})"));
  EXPECT_EQ(host.reply(), R"({"re":1,"ok":true,"data":{}})");
  ASSERT_TRUE(host.send_raw(std::string("\x10\x00\x00\x00{\"op\"", 9)));
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait_exit(), 0);
}

// The host's own calls go to the extension and come back by "re", while other requests go on: hello waits
// for its settings read, and a ping sent meanwhile is answered first.
TEST(HostEntry, RepliesLeaveInCompletionOrderWhileAHostCallWaits) {
  // No session bus: the key lookups of hello find no keyring and touch no one's keys.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  HostProcess host(kBinary, {kAllowedOrigin}, &env);
  const std::string hello =
      R"({"op":"hello","id":"hello","data":{"protocol":1,"extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem"}})";
  ASSERT_TRUE(host.send(hello));
  EXPECT_EQ(host.reply(), R"({"id":"h1","op":"storage.get","data":{"defaults":{"aiConfig":{}}}})");
  ASSERT_TRUE(host.send(R"({"op":"ping","id":"ping"})"));
  EXPECT_EQ(host.reply(), R"({"re":"ping","ok":true,"data":{}})");
  // An answer naming no waiting call is dropped; the right one completes hello.
  ASSERT_TRUE(host.send(R"({"re":"h7","ok":true,"data":{"values":{}}})"));
  ASSERT_TRUE(host.send(R"({"re":"h1","ok":true,"data":{"values":{"aiConfig":{}}}})"));
  EXPECT_EQ(
      host.reply(),
      R"({"re":"hello","ok":true,"data":{"protocol":1,"core":"4.0.0","secrets":")" +
          test::secret_store_name() +
          R"(","hasKey":{"gemini":false,"openai":false,"anthropic":false,"mistral":false},"migratedKeys":false}})");

  // End of input while a host call waits: the call fails, nothing more is written, the exit code is 0.
  ASSERT_TRUE(host.send(hello));
  EXPECT_EQ(host.reply(), R"({"id":"h2","op":"storage.get","data":{"defaults":{"aiConfig":{}}}})");
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait_exit(), 0);
}

// A browser side that reads nothing until it has written all its requests: the host reads them all while
// its replies pile up unread, and every reply then comes, in order. The ids of the second row add up to more
// than the input pipe the Linux host asks for holds.
TEST(HostEntry, ASlowReaderGetsEveryRequestReadAndAnswered) {
  struct Case {
    int requests;
    std::size_t id_size;
  };
  for (const Case c : {Case{400, 1000}, Case{400, 4000}}) {
    HostProcess host(kBinary, {kAllowedOrigin});
    std::string requests;
    for (int i = 0; i < c.requests; ++i)
      requests += test::frame_bytes(R"({"op":"ping","id":")" + ping_id(i, c.id_size) + "\"}");
    ASSERT_TRUE(host.send_raw_within(requests, test::kReplyWait)) << c.id_size;
    for (int i = 0; i < c.requests; ++i)
      ASSERT_EQ(host.reply(), R"({"re":")" + ping_id(i, c.id_size) + R"(","ok":true,"data":{}})") << i;
    host.close_stdin();
    EXPECT_TRUE(host.output_ends());
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

// While hundreds of replies sit unread, the host still reads the extension's answer to its own call and
// finishes the request that waited for it.
TEST(HostEntry, AHostCallIsAnsweredWhileRepliesSitUnread) {
  // More than the input pipe of the Linux host holds, as above.
  constexpr int kPings = 400;
  constexpr std::size_t kIdSize = 4000;
  // No session bus: the key lookups of hello find no keyring and touch no one's keys.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  HostProcess host(kBinary, {kAllowedOrigin}, &env);
  ASSERT_TRUE(host.send(
      R"({"op":"hello","id":"hello","data":{"protocol":1,"extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem"}})"));
  EXPECT_EQ(host.reply(), R"({"id":"h1","op":"storage.get","data":{"defaults":{"aiConfig":{}}}})");
  std::string pings;
  for (int i = 0; i < kPings; ++i)
    pings += test::frame_bytes(R"({"op":"ping","id":")" + ping_id(i, kIdSize) + "\"}");
  ASSERT_TRUE(host.send_raw_within(pings, test::kReplyWait));
  ASSERT_TRUE(host.send_raw_within(
      test::frame_bytes(R"({"re":"h1","ok":true,"data":{"values":{"aiConfig":{}}}})"), test::kReplyWait));
  for (int i = 0; i < kPings; ++i)
    ASSERT_EQ(host.reply(), R"({"re":")" + ping_id(i, kIdSize) + R"(","ok":true,"data":{}})") << i;
  EXPECT_EQ(
      host.reply(),
      R"({"re":"hello","ok":true,"data":{"protocol":1,"core":"4.0.0","secrets":")" +
          test::secret_store_name() +
          R"(","hasKey":{"gemini":false,"openai":false,"anthropic":false,"mistral":false},"migratedKeys":false}})");
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace kr
