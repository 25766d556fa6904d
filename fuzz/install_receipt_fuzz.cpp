// receipt_files: the uninstall reads a receipt that anyone able to write the install folder may have
// written. Whatever the text, every path it accepts is a browser's manifest of this host, with no "." or
// ".." on the way; writing those paths back gives the very text read when no line was refused, and a receipt
// that reads back whole otherwise.
#include "fuzz_check.hpp"

#include "installer/install_receipt.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view text = fuzz::as_text(data, size);
  const ReceiptFiles read = receipt_files(text);
  for (const std::filesystem::path& file : read.files) {
    KR_FUZZ_CHECK(file.is_absolute());
    KR_FUZZ_CHECK(file.filename() == "com.kestrova.core.json");
    KR_FUZZ_CHECK(file.parent_path().filename() == "NativeMessagingHosts");
    KR_FUZZ_CHECK(std::ranges::none_of(file, [](const auto& part) { return part == "." || part == ".."; }));
  }
  const std::string written = receipt_text(read.files);
  if (read.refused.empty()) KR_FUZZ_CHECK(written == text);
  const ReceiptFiles again = receipt_files(written);
  KR_FUZZ_CHECK(again.refused.empty() && again.files == read.files);
  return 0;
}
