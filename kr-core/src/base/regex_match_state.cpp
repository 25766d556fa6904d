#include "base/regex_match_state.hpp"

#include <cstddef>
#include <cstdlib>

namespace kr {
namespace {

// Generous for honest patterns over whole pages, small enough that hostile ones give up within a second.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::size_t kJitStackStart = 64 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

}  // namespace

RegexMatchState::RegexMatchState() {
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) std::abort();
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  // Without a stack of our own JIT code runs on its small default one.
  if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

RegexMatchState::~RegexMatchState() {
  pcre2_match_data_free(data_);
  pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
}

pcre2_match_data* RegexMatchState::data(std::uint32_t pairs) {
  if (pairs > pairs_) {
    pcre2_match_data_free(data_);
    data_ = pcre2_match_data_create(pairs, nullptr);
    if (data_ == nullptr) std::abort();
    pairs_ = pairs;
  }
  return data_;
}

}  // namespace kr
