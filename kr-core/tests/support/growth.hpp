// Whether work grows with its input no faster than linearly, told without a fixed time budget: the time for
// an input 8 times larger against the time for the input itself. Linear work gives about 8, quadratic work
// 64; the bound of 32 leaves a factor of 4 either way. Times are the calling thread's CPU time (waiting for a
// core on a loaded machine does not count), the least of several runs (a busy machine or a sanitizer can
// only make a run slower), and a ratio over the bound is measured again before it counts.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>

namespace kr::test {

inline constexpr double kLinearGrowthBound = 32;

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The step of the thread's CPU clock: about a nanosecond on Linux, a scheduler tick (10 ms or more) on
// Windows. Measured from one step of the clock to the next.
inline double cpu_clock_step() {
  static const double step = [] {
    double edge = thread_cpu_seconds();
    while (thread_cpu_seconds() == edge) {
    }
    edge = thread_cpu_seconds();
    double next = edge;
    while ((next = thread_cpu_seconds()) == edge) {
    }
    return next - edge;
  }();
  return step;
}

// A timing spans at least this many steps of the clock (repeating the run as needed), so that a coarse clock
// cannot read a short run as taking no time.
inline constexpr int kClockStepsPerTiming = 10;

// The least of `times` timings of `run(input)`.
template <class Input, class Run>
double least_seconds(const Input& input, Run& run, int times) {
  const double at_least = kClockStepsPerTiming * cpu_clock_step();
  double least = 1e300;
  for (int i = 0; i < times; ++i) {
    const double start = thread_cpu_seconds();
    double elapsed = 0;
    int runs = 0;
    do {
      run(input);
      ++runs;
      elapsed = thread_cpu_seconds() - start;
    } while (elapsed < at_least);
    least = std::min(least, elapsed / runs);
  }
  return least;
}

// The time of `run(make(8 n))` over the time of `run(make(n))`, the least of up to three measurements.
template <class Make, class Run>
double growth_ratio(Make make, Run run, std::size_t n) {
  const auto small = make(n);
  const auto large = make(8 * n);
  double ratio = 1e300;
  for (int attempt = 0; attempt < 3 && ratio >= kLinearGrowthBound; ++attempt) {
    const double small_seconds = least_seconds(small, run, 3);
    const double large_seconds = least_seconds(large, run, 2);
    ratio = std::min(ratio, large_seconds / std::max(small_seconds, 1e-9));
  }
  return ratio;
}

// The same for work that builds its own input from a size.
template <class Work>
double growth_of_eightfold(Work&& work, std::size_t n) {
  return growth_ratio([](std::size_t size) { return size; }, [&](std::size_t size) { work(size); }, n);
}

}  // namespace kr::test
