// How a piece of work grows with its input, for tests that must tell linear from quadratic without timing
// anything against a fixed budget.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kr::test {

// CPU time of the calling thread: time spent waiting for a core on a loaded machine does not count.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How many times longer work(8 × n) takes than work(n), each the best of a few runs so that one disturbed
// run does not decide. Linear work gives about 8 and quadratic work about 64; tests accept up to 24.
template <class Work>
double growth_of_eightfold(Work&& work, std::size_t n) {
  auto best = [&](std::size_t size) {
    double fastest = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 3; ++run) {
      const double start = thread_cpu_seconds();
      work(size);
      fastest = std::min(fastest, thread_cpu_seconds() - start);
    }
    return fastest;
  };
  const double small = best(n);
  const double large = best(8 * n);
  return large / std::max(small, 1e-6);
}

inline constexpr double kLinearGrowthBound = 24;

}  // namespace kr::test
