// The uninstaller's key purge through the built program against a real Secret Service: a
// gnome-keyring-daemon on a private session bus made by scripts/test/with-keyring. Started any other way,
// this program re-executes itself under that script, so the user's own keyring is never touched.
#include "../temp_folder.hpp"
#include "vault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kr {
namespace {

namespace fs = std::filesystem;

// Runs the program with the session bus of this process and its own temporary folders; gives its exit code.
int run_program(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> env_text = {
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "TMPDIR=" + root.string(),
      "PATH=/usr/bin:/bin",
      std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
  };
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), KR_CORE_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, KR_CORE_BINARY, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallerKeyring, UninstallErasesTheFourProviderKeysAndNothingElse) {
  const test::TempFolder folder("kr-installer-keyring");
  const fs::path& root = folder.path();
  const std::shared_ptr<SecretStore> store = build_secret_store().store;
  for (const char* provider : {"gemini", "openai", "anthropic", "mistral", "another-provider"}) {
    ASSERT_EQ(store->set(provider, std::string("key of ") + provider), Result<void>());
  }
  ASSERT_EQ(run_program(root, {"--quiet"}), 0);

  EXPECT_EQ(run_program(root, {"--uninstall", "--quiet"}), 0);
  for (const char* provider : {"gemini", "openai", "anthropic", "mistral"}) {
    EXPECT_EQ(store->get(provider), std::nullopt) << provider;
  }
  EXPECT_EQ(store->get("another-provider"), "key of another-provider");
  EXPECT_FALSE(fs::exists(root / "data/Kestrova"));

  // Keys already gone count as erased.
  EXPECT_EQ(run_program(root, {"--uninstall", "--quiet"}), 0);
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  const bool listing = std::any_of(
      argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--gtest_list_tests"; });
  if (!listing && std::getenv("KR_TEST_KEYRING") == nullptr) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "installer_keyring_test: cannot find its own program: %s\n", ec.message().c_str());
      return 1;
    }
    std::vector<std::string> args = {KR_SCRIPTS_DIR "/test/with-keyring", self.string()};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    std::perror("installer_keyring_test: " KR_SCRIPTS_DIR "/test/with-keyring");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
