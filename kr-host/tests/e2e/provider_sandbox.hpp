// The main of an end-to-end test program that talks to the fake AI provider: outside the provider sandbox
// (scripts/test/in-provider-sandbox, whose network holds nothing but that provider) it re-executes itself
// under that script; listing the tests needs no sandbox.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef KR_WINDOWS_BUILD_DIR
#define KR_WINDOWS_BUILD_DIR ""
#endif

namespace kr::test {

inline int run_tests_in_provider_sandbox(int argc, char** argv) {
  const bool listing = std::any_of(
      argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--gtest_list_tests"; });
  if (!listing && std::getenv("KR_PROVIDER_SANDBOX") == nullptr) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "%s: cannot find its own program: %s\n", argv[0], ec.message().c_str());
      return 1;
    }
    // The Windows program's prefix, seen through the sandbox's own layer (see in-provider-sandbox).
    if (std::getenv("KR_TEST_ON_WINE") != nullptr) setenv("WINEPREFIX", KR_WINDOWS_BUILD_DIR "/wine", 1);
    std::vector<std::string> args = {KR_SCRIPTS_DIR "/test/in-provider-sandbox", self.string()};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    std::perror(KR_SCRIPTS_DIR "/test/in-provider-sandbox");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kr::test
