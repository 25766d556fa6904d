// What one regex match works with: the match context with its limits and JIT stack, and reusable match
// data. A match takes one for its length and gives it back; how a thread comes by one is the platform's
// (kr-host/src/platform/<system>/regex_match_states.cpp), since per-thread objects are not safe everywhere.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>

namespace kr {

class RegexMatchState {
 public:
  RegexMatchState();
  ~RegexMatchState();
  RegexMatchState(const RegexMatchState&) = delete;
  RegexMatchState& operator=(const RegexMatchState&) = delete;

  pcre2_match_context* context() const { return context_; }
  // Match data with room for at least `pairs` pairs of offsets.
  pcre2_match_data* data(std::uint32_t pairs);

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::uint32_t pairs_ = 0;
};

// A state for one match on the calling thread, not used by any other match until given back.
RegexMatchState& acquire_regex_match_state();
void release_regex_match_state(RegexMatchState& state);

}  // namespace kr
