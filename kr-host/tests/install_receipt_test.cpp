// The install's receipt: written and read back exactly, whatever the paths hold, and refused whole when it
// lists anything but browsers' manifests of this host.
#include "installer/install_receipt.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace std::string_literals;
using Path = std::filesystem::path;
using Files = std::vector<Path>;

TEST(InstallReceipt, ListsEachFileOnItsLineAndReadsItBackExactly) {
  const Files files = {"/h/.config/chromium/NativeMessagingHosts/com.kestrova.core.json",
                       "/h/a\\b\nc d/google-chrome/NativeMessagingHosts/com.kestrova.core.json",
                       "/h/zoë/NativeMessagingHosts/com.kestrova.core.json"};
  const std::string text = receipt_text(files);
  EXPECT_EQ(text,
            "/h/.config/chromium/NativeMessagingHosts/com.kestrova.core.json\n"
            "/h/a\\\\b\\nc d/google-chrome/NativeMessagingHosts/com.kestrova.core.json\n"
            "/h/zoë/NativeMessagingHosts/com.kestrova.core.json\n");
  EXPECT_EQ(receipt_files(text), files);
  EXPECT_EQ(receipt_files(""), Files());
}

TEST(InstallReceipt, AnythingButAHostManifestRefusesTheWholeReceipt) {
  const std::string good = "/h/c/NativeMessagingHosts/com.kestrova.core.json\n";
  for (const std::string& bad : std::initializer_list<std::string>{
           "/h/.bashrc\n",
           "/h/c/NativeMessagingHosts/org.other.json\n",
           "/h/c/Other/com.kestrova.core.json\n",
           "h/c/NativeMessagingHosts/com.kestrova.core.json\n",
           "/h/../c/NativeMessagingHosts/com.kestrova.core.json\n",
           "/h/./NativeMessagingHosts/com.kestrova.core.json\n",
           "/h/c/NativeMessagingHosts/com.kestrova.core.json",  // no line end: cut short
           "/h/c\\t/NativeMessagingHosts/com.kestrova.core.json\n",
           "/h/c/NativeMessagingHosts/com.kestrova.core.json\\\n",
           "\n",
           // A NUL byte would end the path the system is given: here at the user's own file.
           "/h/.bashrc\0/NativeMessagingHosts/com.kestrova.core.json\n"s,
       }) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(receipt_files(good + bad), std::unexpected(std::string("contenu refusé")));
  }
}

}  // namespace
}  // namespace kr
