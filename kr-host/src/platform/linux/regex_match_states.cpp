// Each thread keeps its own regex match state, made at its first match and destroyed with the thread.
#include "base/regex_match_state.hpp"

namespace kr {

RegexMatchState& acquire_regex_match_state() {
  thread_local RegexMatchState state;
  return state;
}

void release_regex_match_state(RegexMatchState&) {}

}  // namespace kr
