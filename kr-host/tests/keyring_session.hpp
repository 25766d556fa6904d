// Entry of the vault's test programs: their tests run inside a throwaway session bus made by
// scripts/test/with-keyring. Started any other way, the program re-executes itself under that script, so
// the user's own keyring is never touched.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// With a Secret Service: an unlocked test keyring; without: a bus on which no Secret Service can start.
inline int run_tests_in_keyring_session(int argc, char** argv, bool with_secret_service) {
  const std::string_view mode = with_secret_service ? "unlocked" : "none";
  const char* inside = std::getenv("KR_TEST_KEYRING");
  const bool listing = std::any_of(
      argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--gtest_list_tests"; });
  if (!listing && (inside == nullptr || inside != mode)) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "cannot find this test program: %s\n", ec.message().c_str());
      return 1;
    }
    std::vector<std::string> args = {KR_SCRIPTS_DIR "/test/with-keyring"};
    if (!with_secret_service) args.emplace_back("--no-secret-service");
    args.push_back(self.string());
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    std::perror(KR_SCRIPTS_DIR "/test/with-keyring");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kr
