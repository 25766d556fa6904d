// Death tests that a statement aborts the process, told the same way on every system: gtest sees a process
// killed by a signal on Linux but an exit code on Windows, so the dying child turns SIGABRT into a known exit
// code of its own (std::signal and std::_Exit are standard), and only an abort ends with it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kr::test {

inline constexpr int kAbortedExitCode = 86;

extern "C" inline void exit_as_aborted(int) {
  std::_Exit(kAbortedExitCode);
}

inline void exit_on_abort() {
  std::signal(SIGABRT, exit_as_aborted);
}

}  // namespace kr::test

#define KR_EXPECT_ABORTS(...)        \
  EXPECT_EXIT(                       \
      {                              \
        ::kr::test::exit_on_abort(); \
        __VA_ARGS__;                 \
      },                             \
      ::testing::ExitedWithCode(::kr::test::kAbortedExitCode), "")
