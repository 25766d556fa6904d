// The install's receipt: written and read back exactly, whatever the paths hold; each line that lists
// anything but a browser's manifest of this host is refused, and the others still read.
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
  EXPECT_EQ(receipt_files(text), (ReceiptFiles{files, {}}));
  EXPECT_EQ(receipt_files(""), ReceiptFiles());
}

// Which line is refused, and why: what the uninstall tells of its own receipt. The lines around it still
// read, a refused escape taking no more than its own line.
TEST(InstallReceipt, EachLineThatIsNoHostManifestIsRefusedAndTheOthersRead) {
  const Path good = "/h/c/NativeMessagingHosts/com.kestrova.core.json";
  const std::string not_ours = "ligne 2 refusée : pas un manifeste de navigateur de cet hôte";
  const std::string dots = "ligne 2 refusée : « . » ou « .. » dans le chemin";
  const struct {
    std::string bad;
    std::string reason;
  } cases[] = {
      {"/h/.bashrc\n", not_ours},
      {"/h/c/NativeMessagingHosts/org.other.json\n", not_ours},
      {"/h/c/Other/com.kestrova.core.json\n", not_ours},
      {"h/c/NativeMessagingHosts/com.kestrova.core.json\n", "ligne 2 refusée : chemin relatif"},
      {"\n", "ligne 2 refusée : chemin relatif"},
      {"/h/../c/NativeMessagingHosts/com.kestrova.core.json\n", dots},
      {"/h/./NativeMessagingHosts/com.kestrova.core.json\n", dots},
      {"/h/c\\t/NativeMessagingHosts/com.kestrova.core.json\n", "ligne 2 refusée : échappement inconnu"},
      {"/h/c/NativeMessagingHosts/com.kestrova.core.json\\\n", "ligne 2 refusée : échappement inconnu"},
      // A NUL byte would end the path the system is given: here at the user's own file.
      {"/h/.bashrc\0/NativeMessagingHosts/com.kestrova.core.json\n"s,
       "ligne 2 refusée : octet nul dans le chemin"},
  };
  const std::string line = good.string() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    EXPECT_EQ(receipt_files(line + c.bad + line), (ReceiptFiles{{good, good}, {c.reason}}));
  }
  EXPECT_EQ(receipt_files(line + good.string()),
            (ReceiptFiles{{good}, {"ligne 2 refusée : coupée avant sa fin"}}));
  EXPECT_EQ(receipt_files("/h/./NativeMessagingHosts/com.kestrova.core.json\n" + line + "/etc/passwd\n"),
            (ReceiptFiles{{good},
                          {"ligne 1 refusée : « . » ou « .. » dans le chemin",
                           "ligne 3 refusée : pas un manifeste de navigateur de cet hôte"}}));
}

}  // namespace
}  // namespace kr
