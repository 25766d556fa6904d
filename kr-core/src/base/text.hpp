// Text, number and time helpers: Unicode White_Space trimming, character counts by scalar value,
// accent- and case-blind folding through ICU, French amounts and days, and the wall clock.
//
// Traps: every length limit on user-visible text counts Unicode scalar values, never bytes; the page
// reader's limits count UTF-16 units (utf16_length). Texts are UTF-8; invalid sequences count as U+FFFD.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);

// Decodes one scalar value at `pos` and advances `pos`; invalid or truncated sequences give U+FFFD and
// advance by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::size_t utf16_length(std::string_view text);
// UTF-16 units as UTF-8, an unpaired surrogate becoming U+FFFD (Windows names need not pair them up).
std::string utf8_from_utf16_lossy(std::u16string_view units);

// The first n (at least 1) scalar values of the text, or all of it.
std::string first_chars(std::string_view text, std::size_t n);

// Full Unicode lower case on the root locale (final sigma included).
std::string lower_case(std::string_view text);

// Canonical decomposition, U+0300..U+036F removed, full lower-casing (final sigma included).
std::string fold_text(std::string_view text);
// fold_text keeping only a-z and 0-9.
std::string compact_text(std::string_view text);

std::string format_euros(double amount);
std::string integer_text(std::int64_t value);
std::string one_decimal_text(double value);
std::string utc_day_key(std::int64_t ms_since_epoch);

// The wall clock, for stored times. Steady waits use the runtime's own timers.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
};

// Milliseconds since 1970 from a system time in nanoseconds since 1970: cut, never rounded; before 1970
// gives 0.
std::uint64_t epoch_ms_from_ns(std::int64_t ns_since_epoch);

}  // namespace kr
