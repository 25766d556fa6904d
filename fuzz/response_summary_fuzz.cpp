// summarize_response and redact_value: an input "<step byte><JSON answer>". Whatever the answer, every text
// of the summary other than the member names it lists is redacted (no run of seven digits, no web or e-mail
// address), and each list and text stays within its length.
#include "fuzz_check.hpp"
#include "redaction_check.hpp"

#include "base/text.hpp"
#include "checkout/redacted_values.hpp"
#include "checkout/response_summary.hpp"

#include <array>
#include <map>

namespace {

using namespace kr;

constexpr std::array<std::string_view, 9> kSteps = {
    "item",    "transaction",      "conversation", "checkout_build", "checkout_update",
    "payment", "payment_continue", "cancel",       "other"};

bool within(std::string_view text, std::size_t limit) {
  return first_chars(text, limit).size() == text.size();
}

// Every text inside the value is redacted and at most `limit` characters long.
void check_texts(const Json& value, std::size_t limit) {
  if (value.is_string()) {
    KR_FUZZ_CHECK(within(value.get_string(), limit));
    KR_FUZZ_CHECK(fuzz::is_redacted(value.get_string()));
  } else if (value.is_array()) {
    for (const Json& element : value.get_array()) check_texts(element, limit);
  } else {
    KR_FUZZ_CHECK(!value.is_object());
  }
}

std::size_t array_size(const Json& value) {
  KR_FUZZ_CHECK(value.is_array());
  return value.get_array().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view step = kSteps[data[0] % kSteps.size()];
  const Result<Json> answer = read_json(fuzz::as_text(data + 1, size - 1));
  if (!answer) return 0;

  const std::string value = redact_value(*answer);
  KR_FUZZ_CHECK(within(value, 40));
  KR_FUZZ_CHECK(fuzz::is_redacted(value));

  // Member names, kept as they stand, with the most each list holds.
  static const std::map<std::string_view, std::size_t> kNameLists = {
      {"keys", 12}, {"components", 15}, {"paymentMethodKeys", 12}, {"transactionKeys", 15}};
  // Texts: the longest each may be; an error or issue line is a 40-character name, " : " and 200 characters.
  static const std::map<std::string_view, std::size_t> kTextLimits = {{"messages", 243},
                                                                      {"issues", 243},
                                                                      {"total", 20},
                                                                      {"paymentMethod", 40},
                                                                      {"availablePaymentTypes", 30},
                                                                      {"selectedPaymentType", 30},
                                                                      {"selectedPaymentId", 40},
                                                                      {"transactionStatus", 30},
                                                                      {"paymentsAvailable", 40},
                                                                      {"paymentStatus", 40},
                                                                      {"actionType", 40},
                                                                      {"shippingParts", 30}};
  const JsonObject summary = summarize_response(step, *answer);
  KR_FUZZ_CHECK(summary.empty() == !answer->is_object());
  for (const auto& item : summary) {
    const std::string_view name = item.key();
    if (const auto list = kNameLists.find(name); list != kNameLists.end()) {
      KR_FUZZ_CHECK(array_size(item.value()) <= list->second);
      continue;
    }
    if (name == "messages" || name == "issues") KR_FUZZ_CHECK(array_size(item.value()) <= 5);
    if (name == "availablePaymentTypes") KR_FUZZ_CHECK(array_size(item.value()) <= 8);
    const auto limit = kTextLimits.find(name);
    // Flags, numbers and null carry no text; every other member is one of the texts above.
    if (limit == kTextLimits.end()) {
      KR_FUZZ_CHECK(!item.value().is_string() && !item.value().is_array() && !item.value().is_object());
      continue;
    }
    check_texts(item.value(), limit->second);
  }
  return 0;
}
