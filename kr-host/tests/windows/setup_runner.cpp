// Runs the program as its installer with LOCALAPPDATA, TEMP and TMP set, answers its message box and tells
// what happened, for tests on the Linux side, which alone can choose the display language (Wine takes it
// from the Unix environment of the process that starts the program, this tool).
//   kr_setup_runner [--wait-for-shells] LOCALAPPDATA TEMP PROGRAM [ARGS...]
// With --wait-for-shells it returns only once the removal shells that the program left have ended.
// Standard output: "exit <code>", "icon <error|information|none>", "shells <removal shells it left>", then
// the box's text ("none" alone when no box came up). Exit status 0 once the program ran to its end, 1
// otherwise.
#include "setup_run.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  kr::test::SetupStart how;
  if (argc > 1 && std::wstring_view(argv[1]) == L"--wait-for-shells") {
    how.wait_for_shells = true;
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs("usage: kr_setup_runner [--wait-for-shells] LOCALAPPDATA TEMP PROGRAM [ARGS...]\n", stderr);
    return 1;
  }
  (void)_setmode(_fileno(stdout), _O_BINARY);
  const kr::test::EnvironmentChanges changes = {
      {L"LOCALAPPDATA", argv[1]}, {L"TEMP", argv[2]}, {L"TMP", argv[2]}};
  const std::vector<std::wstring> args(argv + 4, argv + argc);
  const kr::test::SetupOutcome outcome = kr::test::run_setup(argv[3], args, changes, how);
  if (!outcome.started || outcome.timed_out) return 1;
  std::string report = "exit " + std::to_string(outcome.exit_code) + "\nicon ";
  report += !outcome.icon ? "none" : *outcome.icon == kr::test::BoxIcon::kError ? "error" : "information";
  report += "\nshells " + std::to_string(outcome.shells);
  report += "\n" + outcome.box_text.value_or("none");
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
