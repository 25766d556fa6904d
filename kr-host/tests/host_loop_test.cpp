#include "frame_pipe.hpp"
#include "host.hpp"
#include "host_io.hpp"
#include "platform/allocator.hpp"
#include "platform/host_platform.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kr {

namespace {
std::atomic<int> heap_releases{0};
}  // namespace

// The host's requests to give the heap's free memory back, counted: this program's stand-in for the
// system's.
void release_free_memory() {
  ++heap_releases;
}

namespace {

namespace asio = boost::asio;
using test::frame_bytes;
using test::read_frame_from;

// Operations of the test's own: "slow" waits for a storage read through the extension, "fast" answers at
// once, "wide" answers with nearly as much as a frame may carry, "huge" with more.
asio::awaitable<Result<JsonObject>> test_dispatch(std::string op, const Json& data,
                                                  const RequestContext& context,
                                                  std::shared_ptr<std::optional<std::string>> relay_outcome) {
  if (op == "slow") {
    auto values = co_await context.relay->storage_get(data);
    if (!values) {
      *relay_outcome = values.error();
      co_return std::unexpected(values.error());
    }
    co_return JsonObject{{"got", *values}};
  }
  if (op == "fast") co_return JsonObject{};
  if (op == "wide") co_return JsonObject{{"s", std::string(1'000'000, 'w')}};
  if (op == "huge") co_return JsonObject{{"s", std::string(1'100'000, 'x')}};
  co_return co_await dispatch_request(std::move(op), data, context);
}

// The host loop on its own thread, wired to the test through two pipes.
class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int to_host[2], from_host[2];
    ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_host, O_CLOEXEC), 0);
    host_in_ = to_host[0];
    write_fd_ = to_host[1];
    read_fd_ = from_host[0];
    host_out_ = from_host[1];
    HostServices services{.caller_id = "mgkcnjpaofhdiebklgmcpanjofkhdiem",
                          .transport = nullptr,
                          .secrets = nullptr,
                          .clock = std::make_shared<SystemClock>(),
                          .secret_store_name = "test",
                          .relay_limits = {},
                          .dispatch = [outcome = relay_outcome_](std::string op, const Json& data,
                                                                 const RequestContext& context) {
                            return test_dispatch(std::move(op), data, context, outcome);
                          }};
    asio::co_spawn(io_, host_loop(std::move(services), open_host_io(io_.get_executor(), host_in_, host_out_)),
                   [this](std::exception_ptr e) {
                     if (e) std::abort();
                     loop_ended_ = true;
                   });
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    end_input();
    loop_.join();
    for (int fd : {host_in_, read_fd_, host_out_}) ::close(fd);
  }

  void send(std::string_view json) { ASSERT_TRUE(test::write_bytes(write_fd_, frame_bytes(json))); }
  std::string reply() {
    auto frame = read_frame_from(read_fd_);
    return frame ? write_json(*frame) : "<none>";
  }
  void end_input() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  asio::io_context io_;
  std::thread loop_;
  std::atomic<bool> loop_ended_{false};
  std::shared_ptr<std::optional<std::string>> relay_outcome_ = std::make_shared<std::optional<std::string>>();
  int host_in_ = -1, write_fd_ = -1, read_fd_ = -1, host_out_ = -1;
};

TEST_F(HostLoopTest, RepliesLeaveInCompletionOrderAndAnswersAreRoutedByRe) {
  send(R"({"op":"slow","id":1,"data":{"aiConfig":null}})");
  EXPECT_EQ(reply(), R"({"id":"h1","op":"storage.get","data":{"defaults":{"aiConfig":null}}})");
  send(R"({"op":"fast","id":2})");
  EXPECT_EQ(reply(), R"({"re":2,"ok":true,"data":{}})");
  // An answer naming no waiting call, and one whose re is a number, are dropped.
  send(R"({"re":"h9","ok":true,"data":{"values":{}}})");
  send(R"({"re":1,"ok":true,"data":{"values":{}}})");
  send(R"({"re":"h1","ok":true,"data":{"values":{"aiConfig":{"enabled":true}}}})");
  EXPECT_EQ(reply(), R"({"re":1,"ok":true,"data":{"got":{"aiConfig":{"enabled":true}}}})");
}

TEST_F(HostLoopTest, DropsFramesOfOtherShapesAndEchoesIdsAsTheyCame) {
  send("[1,2]");
  send(R"({"op":5,"id":"dropped"})");
  send(R"({"re":"h5","op":"fast","id":"an answer, not a request"})");
  send(R"({"re":null,"op":"fast","id":{"k":[1,"x"]}})");
  EXPECT_EQ(reply(), R"({"re":{"k":[1,"x"]},"ok":true,"data":{}})");
  send(R"({"op":"fast"})");
  EXPECT_EQ(reply(), R"({"re":null,"ok":true,"data":{}})");
  send(R"({"op":"huge","id":7})");
  EXPECT_EQ(reply(), R"({"re":7,"ok":false,"error":"réponse trop volumineuse"})");
  send(R"({"op":" ping","id":8})");
  EXPECT_EQ(reply(), R"({"re":8,"ok":false,"error":"opération inconnue :  ping"})");
}

TEST_F(HostLoopTest, EndOfInputFailsTheWaitingHostCall) {
  send(R"({"op":"slow","id":1,"data":{}})");
  EXPECT_EQ(reply(), R"({"id":"h1","op":"storage.get","data":{"defaults":{}}})");
  end_input();
  loop_.join();
  loop_ = std::thread([] {});
  EXPECT_TRUE(loop_ended_);
  ASSERT_TRUE(*relay_outcome_);
  EXPECT_EQ(**relay_outcome_, "extension déconnectée");
}

TEST_F(HostLoopTest, AFrameThatIsNotJsonEndsTheLoop) {
  ASSERT_TRUE(test::write_bytes(write_fd_, frame_bytes("{oops")));
  // The loop ends although the input stays open.
  const auto deadline = std::chrono::steady_clock::now() + test::kReplyWait;
  while (!loop_ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(loop_ended_);
}

// Frames larger than what a pipe holds go through in pieces both ways, the loop waiting in between.
TEST_F(HostLoopTest, LargeFramesCrossThePipesInPieces) {
  const std::string big_data =
      std::string(R"({"op":"fast","id":1,"data":")") + std::string(3 << 20, 'd') + "\"}";
  std::thread writer([&] { send(big_data); });
  EXPECT_EQ(reply(), R"({"re":1,"ok":true,"data":{}})");
  writer.join();
  send(R"({"op":"wide","id":2})");
  EXPECT_EQ(reply(),
            write_json(JsonObject{{"re", 2}, {"ok", true}, {"data", {{"s", std::string(1'000'000, 'w')}}}}));
  send(R"({"op":"fast","id":3})");
  EXPECT_EQ(reply(), R"({"re":3,"ok":true,"data":{}})");
}

// The heap's free memory is given back a moment after a large frame, and never for small ones.
TEST_F(HostLoopTest, TheHeapIsReleasedAfterALargeFrameOnly) {
  const int before = heap_releases;
  for (int id = 1; id <= 3; ++id) {
    send(R"({"op":"fast","id":)" + std::to_string(id) + "}");
    EXPECT_EQ(reply(), R"({"re":)" + std::to_string(id) + R"(,"ok":true,"data":{}})");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // four times the quiet moment before a release
  EXPECT_EQ(heap_releases, before);

  send(std::string(R"({"op":"fast","id":4,"data":")") + std::string(300'000, 'd') + "\"}");
  EXPECT_EQ(reply(), R"({"re":4,"ok":true,"data":{}})");
  for (int waited = 0; waited < 200 && heap_releases == before; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heap_releases, before + 1);
}

// A large frame comes in a few reads: the host asks for the largest input pipe it may have, which is what
// the system gives any fresh pipe asking the same.
TEST_F(HostLoopTest, TheInputPipeHoldsAMegabyte) {
  int fresh[2];
  ASSERT_EQ(::pipe2(fresh, O_CLOEXEC), 0);
  const int granted = ::fcntl(fresh[0], F_SETPIPE_SZ, 1 << 20);
  ::close(fresh[0]);
  ::close(fresh[1]);
  EXPECT_EQ(::fcntl(host_in_, F_GETPIPE_SZ), granted > 0 ? granted : 64 * 1024);
}

// Input that cannot be watched (a regular file) is read by a thread: every frame reaches the loop in order,
// and the end of the file ends the loop like the end of a pipe.
TEST(HostLoopFileInput, ReadsEveryFrameInOrderThenEnds) {
  char path[] = "/tmp/kr-host-input-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  std::string input;
  for (int i = 0; i < 5; ++i) input += frame_bytes(R"({"op":"op)" + std::to_string(i) + R"("})");
  input += std::string("\x09\x00", 2);  // the end comes inside a length
  ASSERT_TRUE(test::write_bytes(file, input));
  ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
  int from_host[2];
  ASSERT_EQ(::pipe2(from_host, O_CLOEXEC), 0);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::string> ops;
  HostServices services{.caller_id = "mgkcnjpaofhdiebklgmcpanjofkhdiem",
                        .transport = nullptr,
                        .secrets = nullptr,
                        .clock = std::make_shared<SystemClock>(),
                        .secret_store_name = "test",
                        .relay_limits = {},
                        .dispatch = [&ops](std::string op, const Json&,
                                           const RequestContext&) -> asio::awaitable<Result<JsonObject>> {
                          ops.push_back(std::move(op));
                          co_return JsonObject{};
                        }};
  bool ended = false;
  asio::co_spawn(io, host_loop(std::move(services), open_host_io(io.get_executor(), file, from_host[1])),
                 [&](std::exception_ptr e) {
                   if (e) std::abort();
                   ended = true;
                   work.reset();
                 });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(ops, (std::vector<std::string>{"op0", "op1", "op2", "op3", "op4"}));
  for (int fd : {file, from_host[0], from_host[1]}) ::close(fd);
}

// An output whose every write fails, as a pipe does once the browser has stopped reading.
class BrokenOutput final : public FdIo {
 public:
  long read(void*, std::size_t) override { return -1; }
  long write(const void*, std::size_t) override {
    errno = EPIPE;
    return -1;
  }
};

// Where a writing thread carries the replies (Windows), a host call made after one of its writes failed
// fails at once, although the writer had nothing queued: it does not wait out its limit.
TEST(HostLoopThreadOutput, AHostCallAfterAFailedWriteFailsAtOnce) {
  int to_host[2], unused[2];
  ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(unused, O_CLOEXEC), 0);
  asio::io_context io;
  std::promise<std::string> relay_outcome;
  HostServices services{
      .caller_id = "mgkcnjpaofhdiebklgmcpanjofkhdiem",
      .transport = nullptr,
      .secrets = nullptr,
      .clock = std::make_shared<SystemClock>(),
      .secret_store_name = "test",
      .relay_limits = {.storage_get = std::chrono::hours(1)},
      .dispatch = [&relay_outcome](std::string op, const Json&,
                                   const RequestContext& context) -> asio::awaitable<Result<JsonObject>> {
        if (op != "slow") co_return JsonObject{};
        auto values = co_await context.relay->storage_get(JsonObject{});
        relay_outcome.set_value(values ? "answered" : values.error());
        co_return JsonObject{};
      }};
  auto broken = std::make_shared<BrokenOutput>();
  HostIo host_io = open_host_io(io.get_executor(), to_host[0], unused[1]);
  host_io.output = std::make_shared<ThreadFrameOutput>(io.get_executor(), broken);
  bool ended = false;
  asio::co_spawn(io, host_loop(std::move(services), std::move(host_io)), [&](std::exception_ptr e) {
    if (e) std::abort();
    ended = true;
  });
  std::thread loop([&] { io.run(); });

  // The reply goes to the thread, whose write fails; the thread ends and lets go of the output.
  EXPECT_TRUE(test::write_bytes(to_host[1], frame_bytes(R"({"op":"fast","id":1})")));
  const auto deadline = std::chrono::steady_clock::now() + test::kReplyWait;
  while (broken.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(broken.use_count(), 1);

  EXPECT_TRUE(test::write_bytes(to_host[1], frame_bytes(R"({"op":"slow","id":2})")));
  auto outcome = relay_outcome.get_future();
  const bool settled = outcome.wait_for(test::kReplyWait) == std::future_status::ready;
  ::close(to_host[1]);
  loop.join();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(settled);
  EXPECT_EQ(outcome.get(), "extension déconnectée");
  for (int fd : {to_host[0], unused[0], unused[1]}) ::close(fd);
}

}  // namespace
}  // namespace kr
