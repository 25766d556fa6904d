// A test's own folder under the Windows temporary folder, removed with everything in it when the test
// leaves its scope.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kr::test {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix) {
    static std::atomic<unsigned> next{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) std::abort();
    // Wine gives a process id again at once, and lets a removed folder go a moment after the process that
    // removed it has ended: a name that cannot be made yet is passed over.
    for (int attempt = 0;; ++attempt) {
      path_ =
          std::filesystem::path(std::wstring(temp, length)) /
          (std::string(prefix) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++));
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
      if (attempt == 100) std::abort();
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kr::test
