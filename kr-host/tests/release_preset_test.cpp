// The release preset, which `make install` configures, must give a host that only the real extension can
// call, even in a build folder that was once configured to let the real-browser test's extension in. The
// programs as shipped (`make install`, `make windows`) carry no symbols; the test builds keep theirs.
#include "base/js.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
  // The words of the program's LINK_FLAGS in build.ninja.
  std::vector<std::string> program_link_flags() const {
    std::istringstream ninja(read(build_ / "build.ninja"));
    std::vector<std::string> flags;
    bool in_program = false;
    for (std::string line; std::getline(ninja, line);) {
      if (!line.starts_with(' ')) in_program = line.starts_with("build kr-host/kestrova-core:");
      if (in_program && line.starts_with("  LINK_FLAGS = ")) {
        std::istringstream words(line.substr(15));
        for (std::string word; words >> word;) flags.push_back(word);
      }
    }
    return flags;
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

TEST_F(ReleasePresetTest, LinksTheProgramWithoutItsSymbols) {
  configure("-DKR_STRIP=OFF -DKR_BENCH=OFF");
  EXPECT_EQ(program_link_flags(), std::vector<std::string>{});
  configure("-DKR_BENCH=OFF");
  EXPECT_EQ(program_link_flags(), std::vector<std::string>{"-s"});
}

// A preset's cache variable, looked up through the presets it inherits from; empty when none sets it.
std::string preset_variable(const Json& presets, std::string_view name, std::string_view variable) {
  const auto text = [](const Json& value) {
    return value.is_string() ? std::string(value.as_string().data(), value.as_string().size())
                             : std::string();
  };
  for (const Json& preset : member(presets, "configurePresets").as_array()) {
    if (text(member(preset, "name")) != name) continue;
    const Json& value = member(member(preset, "cacheVariables"), variable);
    if (value.is_string()) return text(value);
    const std::string parent = text(member(preset, "inherits"));
    return parent.empty() ? std::string() : preset_variable(presets, parent, variable);
  }
  return {};
}

TEST(ReleasePresets, StripTheShippedProgramsOnly) {
  const Result<Json> presets = read_json(read(fs::path(KR_SCRIPTS_DIR).parent_path() / "CMakePresets.json"));
  ASSERT_TRUE(presets) << presets.error();
  const struct {
    std::string_view preset;
    std::string_view strip;
  } cases[] = {
      {"release", "ON"}, {"windows-release", "ON"}, {"asan", ""}, {"windows", ""}, {"fuzz", ""},
  };
  for (const auto& [preset, strip] : cases) {
    EXPECT_EQ(preset_variable(*presets, preset, "KR_STRIP"), strip) << preset;
  }
}

// Each tree keeps one setting, whichever command builds it; CI's builds stop on a warning, its release build
// in a tree apart from the one `make install` uses.
TEST(ReleasePresets, TreatWarningsAsErrorsInTheBuildsCiRunsOnly) {
  const Result<Json> presets = read_json(read(fs::path(KR_SCRIPTS_DIR).parent_path() / "CMakePresets.json"));
  ASSERT_TRUE(presets) << presets.error();
  const struct {
    std::string_view preset;
    std::string_view werror;
  } cases[] = {
      {"asan", "ON"},     {"fuzz", "ON"},   {"windows", "ON"},          {"release-werror", "ON"},
      {"release", "OFF"}, {"bench", "OFF"}, {"windows-release", "OFF"},
  };
  for (const auto& [preset, werror] : cases) {
    EXPECT_EQ(preset_variable(*presets, preset, "KR_WERROR"), werror) << preset;
  }
}

}  // namespace
}  // namespace kr
