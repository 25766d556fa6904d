// Which install the installed program's uninstall removes, and an install made under a umask that takes the
// owner's rights away. The built program runs as its own process in a sandboxed environment, on the session
// bus of a throwaway keyring.
#include "../keyring_session.hpp"
#include "host_process.hpp"
#include "installer/setup_arguments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kr {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSetupWait{60};

class OwnInstall : public testing::Test {
 protected:
  struct Outcome {
    int code = -1;
    std::string err;
  };

  // `program` run with `args` and the sandbox's environment, XDG_DATA_HOME set to `data_home`.
  Outcome run(const fs::path& program, const std::vector<std::string>& args, const fs::path& data_home) {
    std::vector<std::string> env = test::sandbox_environment(root_.path(), test::SessionBus::kTestsOwn);
    for (std::string& entry : env) {
      if (entry.starts_with("XDG_DATA_HOME=")) entry = "XDG_DATA_HOME=" + data_home.string();
    }
    test::HostProcess process(program.string(), args, &env);
    Outcome outcome;
    outcome.code = process.wait_exit(kSetupWait);
    outcome.err = process.stderr_text();
    return outcome;
  }
  Outcome install(const fs::path& data_home) { return run(KR_CORE_BINARY, {"--quiet"}, data_home); }

  static fs::path program_in(const fs::path& data_home) { return data_home / "Kestrova/kestrova-core"; }
  static fs::path entry_in(const fs::path& data_home) {
    return data_home / "applications/kestrova-uninstall.desktop";
  }
  fs::path chromium_manifest() const {
    return root_.path() / "config/chromium/NativeMessagingHosts/com.kestrova.core.json";
  }

  test::TempFolder root_{"kr-own-install"};
  const fs::path data_ = root_.path() / "data";
};

// Only the installed program's own name marks it as an install's: a renamed copy in another install's
// folder is no installed program, and removes the install the environment names.
TEST_F(OwnInstall, ARenamedCopyInAnotherInstallUninstallsTheInstallTheEnvironmentNames) {
  const fs::path other = root_.path() / "other data";
  ASSERT_EQ(install(other).code, 0);
  ASSERT_EQ(install(data_).code, 0);
  const fs::path copy = other / "Kestrova/kestrova-core-copy";
  fs::copy_file(program_in(other), copy);

  const Outcome outcome = run(copy, {"--uninstall"}, data_);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(data_ / "Kestrova"));
  EXPECT_FALSE(fs::exists(entry_in(data_)));
  EXPECT_TRUE(fs::exists(program_in(other)));
  EXPECT_TRUE(fs::exists(entry_in(other)));
}

// The program the environment leads to is that install's, whether or not its uninstall entry is still
// there.
TEST_F(OwnInstall, TheEnvironmentsInstallIsUninstalledWithoutItsDesktopEntry) {
  ASSERT_EQ(install(data_).code, 0);
  ASSERT_TRUE(fs::remove(entry_in(data_)));

  const Outcome outcome = run(program_in(data_), {"--uninstall"}, data_);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(data_ / "Kestrova"));
  EXPECT_FALSE(fs::exists(chromium_manifest()));
}

// The first install under a umask without execute bits already leaves a program its owner can run.
TEST_F(OwnInstall, OneInstallUnderAUmaskWithoutExecuteBitsLeavesTheProgramRunnable) {
  const mode_t before = ::umask(0111);
  const Outcome installed = install(data_);
  ::umask(before);
  ASSERT_EQ(installed.code, 0) << installed.err;
  struct stat info {};
  ASSERT_EQ(::stat(program_in(data_).c_str(), &info), 0);
  ASSERT_NE(info.st_mode & S_IXUSR, 0u) << std::oct << info.st_mode;
  // A refused command line: the usage and code 2, from the installed program itself.
  const Outcome usage = run(program_in(data_), {"--no-such-option"}, data_);
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, kSetupUsage);
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  return kr::run_tests_in_keyring_session(argc, argv, true);
}
