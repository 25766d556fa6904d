// Regex match states are lent from a pool, one match at a time, rather than kept per thread: mingw-w64
// frees a thread's thread_local storage before their destructors run at thread exit, so a per-thread state
// would free its buffers from freed memory.
#include "base/regex_match_state.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace kr {
namespace {

// Never destroyed: a match may still run while the process exits.
std::mutex& pool_mutex() {
  static auto* const instance = new std::mutex;
  return *instance;
}

std::vector<std::unique_ptr<RegexMatchState>>& idle_states() {
  static auto* const instance = new std::vector<std::unique_ptr<RegexMatchState>>;
  return *instance;
}

}  // namespace

RegexMatchState& acquire_regex_match_state() {
  {
    const std::lock_guard lock(pool_mutex());
    std::vector<std::unique_ptr<RegexMatchState>>& idle = idle_states();
    if (!idle.empty()) {
      RegexMatchState* const state = idle.back().release();
      idle.pop_back();
      return *state;
    }
  }
  return *new RegexMatchState;
}

void release_regex_match_state(RegexMatchState& state) {
  std::unique_ptr<RegexMatchState> owned(&state);
  const std::lock_guard lock(pool_mutex());
  idle_states().push_back(std::move(owned));
}

}  // namespace kr
