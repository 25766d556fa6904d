// Finding and decoding a JSON text's long escaped string literals ahead of the reader.
//
// Once Boost's reader meets an escape in a literal it goes on one byte at a time, at about 300 MB/s: most of
// the time a frame carrying a whole item page costs, since such a page escapes every quote of its HTML. The
// reader is given an empty literal in place of each long one found here, and takes the decoded text instead.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace kr::json_detail {

struct DecodedLiteral {
  std::size_t open = 0;   // offset of the opening quote
  std::size_t close = 0;  // offset of the closing quote
  // Valid UTF-8, escapes resolved; held by the finder until its next call.
  std::string_view text;
};

class LongLiteralFinder {
 public:
  // `min_length` counts the literal's bytes between its quotes, as written.
  LongLiteralFinder(std::string_view json, std::size_t min_length);

  // The next literal that holds an escape and is at least min_length long. None at the end of the text, and
  // from the first literal that is not well formed on: the reader reads that one and reports what is wrong.
  // Literals are told from the rest as the reader tells them, so the two agree wherever the reader has not
  // already failed before the literal.
  std::optional<DecodedLiteral> next();

 private:
  // The offset of the closing quote of the literal opening at `open`, with the literal decoded into the
  // buffer (its length in decoded_); none when it is not well formed or not closed.
  std::optional<std::size_t> decode(std::size_t open);

  std::string_view json_;
  std::size_t min_length_;
  std::size_t pos_ = 0;
  bool done_ = false;
  // As large as the text: decoding never grows a literal. Left uninitialized, so only the pages written to
  // are ever touched.
  std::unique_ptr<char[]> buffer_;
  std::size_t decoded_ = 0;
};

}  // namespace kr::json_detail
