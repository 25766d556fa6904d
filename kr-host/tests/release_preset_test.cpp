// The release preset, which `make install` configures, must give a host that only the real extension can
// call, even in a build folder that was once configured to let the real-browser test's extension in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kr {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReleasePresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kr-release-preset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    build_ = pattern;
  }
  void TearDown() override { fs::remove_all(build_); }

  // Configures the build folder with the release preset and the given extra options.
  void configure(const std::string& options) {
    const fs::path source = fs::path(KR_SCRIPTS_DIR).parent_path();
    const std::string command = "cd '" + source.string() + "' && cmake --preset release -B '" +
                                build_.string() + "' " + options + " >'" +
                                (build_ / "configure.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read(build_ / "configure.log");
  }
  bool host_accepts_test_extension() const {
    return read(build_ / "build.ninja").find("KR_EXTRA_EXTENSION_ID") != std::string::npos;
  }

  fs::path build_;
};

TEST_F(ReleasePresetTest, TurnsTheTestExtensionOffInAFolderOnceConfiguredWithIt) {
  configure("-DKR_ALLOW_TEST_EXTENSION=ON -DKR_BENCH=OFF");
  ASSERT_TRUE(host_accepts_test_extension());

  configure("-DKR_BENCH=OFF");
  EXPECT_NE(read(build_ / "CMakeCache.txt").find("KR_ALLOW_TEST_EXTENSION:BOOL=OFF"), std::string::npos);
  EXPECT_FALSE(host_accepts_test_extension());
}

}  // namespace
}  // namespace kr
