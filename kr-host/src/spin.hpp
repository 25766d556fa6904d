// Brief busy-waiting before sleeping. Frames of one exchange follow each other within tens of
// microseconds, and waking a sleeping thread costs about as much as the whole exchange; spinning for a
// moment after each piece of work lets the next one be picked up without that wake-up.
#pragma once

#include <chrono>

namespace kr {

inline constexpr std::chrono::microseconds kSpinBeforeSleep{200};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` holds or the spin time is over; true when it holds.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    cpu_relax();
  }
  return true;
}

}  // namespace kr
