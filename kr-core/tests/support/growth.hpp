// Whether work grows with its input no faster than linearly, told by timing: the time for an input 8 times
// larger against the time for the input itself. Linear work gives about 8, quadratic work 64; the bound of
// 32 leaves a factor of 4 either way. The least of several timings is taken, since a busy machine (or a
// sanitizer) can only make a run slower, and a ratio over the bound is measured again before it counts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kr::test {

inline constexpr double kLinearGrowthBound = 32;

// The least of `times` timings of `run(input)`.
template <class Input, class Run>
double least_seconds(const Input& input, Run& run, int times) {
  double least = 1e300;
  for (int i = 0; i < times; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run(input);
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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

}  // namespace kr::test
