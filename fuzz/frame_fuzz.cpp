// The frame reader: a byte stream from the browser, cut into reads of any size and interrupted by EINTR,
// gives the same frames as read in one piece; each JSON payload, framed again, reads back as itself.
#include "fuzz_check.hpp"

#include "wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves a fixed stream in reads of at most `step` bytes; with `interrupt`, every other read fails with
// EINTR first.
class StreamIo final : public kr::FdIo {
 public:
  StreamIo(std::string_view stream, std::size_t step, bool interrupt)
      : stream_(stream), step_(step), interrupt_(interrupt) {}

  long read(void* buffer, std::size_t size) override {
    if (interrupt_ && (interrupted_ = !interrupted_)) {
      errno = EINTR;
      return -1;
    }
    const std::size_t n = std::min({size, step_, stream_.size()});
    std::memcpy(buffer, stream_.data(), n);
    stream_.remove_prefix(n);
    return static_cast<long>(n);
  }
  long write(const void*, std::size_t) override { return -1; }

 private:
  std::string_view stream_;
  std::size_t step_;
  bool interrupt_;
  bool interrupted_ = false;
};

std::vector<std::string> read_all(kr::FdIo& io) {
  std::vector<std::string> payloads;
  while (auto payload = kr::read_frame_payload(io)) payloads.push_back(std::move(*payload));
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  // The first byte chooses how the stream is delivered; the rest is the stream.
  const std::size_t step = 1 + (data[0] & 63);
  const bool interrupt = (data[0] & 64) != 0;
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);

  StreamIo whole(stream, stream.size() + 1, false);
  const std::vector<std::string> payloads = read_all(whole);
  StreamIo pieces(stream, step, interrupt);
  KR_FUZZ_CHECK(read_all(pieces) == payloads);

  // The frames read are the stream's first bytes, in order: a length prefix, then that many bytes.
  std::string framed;
  for (const std::string& payload : payloads) {
    for (int i = 0; i < 4; ++i) framed += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    framed += payload;
  }
  KR_FUZZ_CHECK(stream.starts_with(framed));

  for (const std::string& payload : payloads) {
    const std::optional<Json> message = parse_frame_payload(payload);
    if (!message) continue;
    const Result<std::string> frame = encode_frame(*message);
    if (!frame) continue;
    StreamIo again(*frame, frame->size(), false);
    const std::vector<std::string> reread = read_all(again);
    KR_FUZZ_CHECK(reread.size() == 1);
    KR_FUZZ_CHECK(reread[0] == write_json(*message));
    KR_FUZZ_CHECK(parse_frame_payload(reread[0]) == message);
  }
  return 0;
}
