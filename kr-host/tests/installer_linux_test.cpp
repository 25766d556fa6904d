// The installer's Linux platform on its own: language and folders from the environment, dialog arguments,
// the desktop entry's quoting, and the file operations on a real temporary folder (links, replacement,
// removal after exit).
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/linux_files.hpp"
#include "platform/linux/linux_setup_platform.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <map>

namespace kr {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// Builds the lookup the code under test reads variables through. The transparent comparator
// `std::less<>` lets `find` take the `string_view` name without building a `std::string`. A name
// missing from the map yields nullopt, which stands for an unset variable and is kept apart from a
// variable set to "".
EnvLookup environment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The cases show the order. A non-empty LANGUAGE decides first: its colon list is scanned for the
// first supported language ("pt_BR:es" gives Spanish), and when none is supported the answer is
// English rather than LANG. An empty LANGUAGE is skipped. After that, LC_ALL beats LC_MESSAGES,
// which beats LANG. An empty LC_ALL is skipped, but an unsupported one ("ja_JP") ends in English.
TEST(SetupLanguageFromEnvironment, FollowsTheLocaleVariablesInOrder) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    SetupLanguage expected;
  } cases[] = {
      {{}, SetupLanguage::kEn},
      {{{"LANG", "de_CH.UTF-8"}}, SetupLanguage::kDe},
      {{{"LANG", "es_ES"}}, SetupLanguage::kEs},
      {{{"LANG", "fr"}}, SetupLanguage::kFr},
      {{{"LANG", "it_IT@euro"}}, SetupLanguage::kIt},
      {{{"LANG", "nl_BE.UTF-8"}}, SetupLanguage::kNl},
      {{{"LANG", "pl_PL.UTF-8"}}, SetupLanguage::kPl},
      {{{"LANG", "pt_BR.UTF-8"}}, SetupLanguage::kEn},
      {{{"LANG", "C.UTF-8"}}, SetupLanguage::kEn},
      {{{"LANG", "dee_XX"}}, SetupLanguage::kEn},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "it_IT.UTF-8"}}, SetupLanguage::kIt},
      {{{"LC_MESSAGES", "it_IT.UTF-8"}, {"LC_ALL", "nl_NL.UTF-8"}}, SetupLanguage::kNl},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, SetupLanguage::kEn},
      {{{"LC_ALL", ""}, {"LANG", "pl_PL"}}, SetupLanguage::kPl},
      {{{"LANGUAGE", "de:fr"}, {"LC_ALL", "fr_FR.UTF-8"}}, SetupLanguage::kDe},
      {{{"LANGUAGE", "pt_BR:es"}, {"LANG", "fr_FR.UTF-8"}}, SetupLanguage::kEs},
      {{{"LANGUAGE", "pt_BR"}, {"LANG", "fr_FR.UTF-8"}}, SetupLanguage::kEn},
      {{{"LANGUAGE", ""}, {"LANG", "fr_FR.UTF-8"}}, SetupLanguage::kFr},
      {{{"LANG", "FR_fr"}}, SetupLanguage::kFr},
  };
  for (const auto& c : cases) {
    // Prints the environment of the failing case, since the table gives each case no name.
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(language_from_environment(environment(c.env)), c.expected);
  }
}

// An XDG variable is used only when it is absolute. Otherwise HOME plus the fallback is used, so
// "data" becomes "/home/a/.local/share". A relative or empty HOME, or no HOME at all, gives
// nullopt. When the path does not exist, "." and ".." are dropped as written:
// "/kr-none/x/../data/" becomes "/kr-none/data/", trailing slash kept.
TEST(XdgFolder, TakesAnAbsoluteVariableElseTheHomeFolder) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<fs::path> expected;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}}, fs::path("/data")},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}}, fs::path("/home/a/.local/share")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, fs::path("/home/a/.local/share")},
      {{{"HOME", "/home/a/"}}, fs::path("/home/a/.local/share")},
      {{{"XDG_DATA_HOME", "/data"}}, fs::path("/data")},
      // Without "." or "..", which the receipt refuses (no such folders here: nothing to resolve).
      {{{"XDG_DATA_HOME", "/kr-none/./data"}}, fs::path("/kr-none/data")},
      {{{"XDG_DATA_HOME", "/kr-none/x/../data/"}}, fs::path("/kr-none/data/")},
      {{{"HOME", "/kr-none/a/."}}, fs::path("/kr-none/a/.local/share")},
      {{{"HOME", "home/a"}}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(xdg_folder(environment(c.env), "XDG_DATA_HOME", ".local/share"), c.expected);
  }
}

// Such a folder exists, so the refusal says why rather than that it was not found.
TEST(LinuxSetupPlatform, RefusesAUserFolderThatNoEntryCanCarry) {
  // The refusal text is compared in full, so any change to the French wording must be made here as
  // well.
  const std::string refused =
      "dossier de l'utilisateur refusé : son chemin contient un saut de ligne, une tabulation, un autre "
      "caractère de contrôle ou des octets qui ne sont pas de l'UTF-8";
  // Spaces, "$" and non-ASCII UTF-8 are accepted. A newline, a tab, DEL (0x7f) and the lone byte
  // 0xff, which is not valid UTF-8, are refused.
  const struct {
    std::string data_home;
    bool usable;
  } cases[] = {
      {"/home/zoë/données", true}, {"/home/a b/$x", true}, {"/home/a\nb", false},
      {"/home/a\tb", false},       {"/home/a\x7f", false}, {"/home/\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_home);
    LinuxSetupPlatform platform(environment({{"XDG_DATA_HOME", c.data_home}, {"HOME", "/home/a"}}));
    // Both modes are checked, so install and uninstall apply the same rule to the folder.
    for (const SetupMode mode : {SetupMode::kInstall, SetupMode::kUninstall}) {
      const Result<fs::path> folder = platform.user_data_folder(mode);
      if (c.usable) {
        EXPECT_EQ(folder, fs::path(c.data_home));
      } else {
        EXPECT_EQ(folder, std::unexpected(refused));
      }
    }
  }
  // With neither XDG_DATA_HOME nor HOME there is no folder at all, and that gets a different
  // message from a folder that was refused.
  LinuxSetupPlatform homeless(environment({}));
  EXPECT_EQ(homeless.user_data_folder(SetupMode::kInstall),
            std::unexpected(std::string("dossier de l'utilisateur introuvable")));
}

// For zenity the error flag picks --error over --info. "--no-markup" makes "<b>" show as written,
// and the whole text, newline included, rides in one "--text=" argument. For kdialog the text is
// its own last argument, and "-x" is passed unchanged.
TEST(Dialog, ArgumentsAreFixedWithTheTextAsOneArgument) {
  EXPECT_THAT(dialog_arguments("zenity", "a\n<b>", false),
              ElementsAre("zenity", "--info", "--title=Kestrova", "--no-markup", "--text=a\n<b>"));
  EXPECT_THAT(dialog_arguments("zenity", "x", true),
              ElementsAre("zenity", "--error", "--title=Kestrova", "--no-markup", "--text=x"));
  EXPECT_THAT(dialog_arguments("kdialog", "x", false),
              ElementsAre("kdialog", "--title", "Kestrova", "--msgbox", "x"));
  EXPECT_THAT(dialog_arguments("kdialog", "-x", true),
              ElementsAre("kdialog", "--title", "Kestrova", "--error", "-x"));
}

// Gives each test its own new folder under the system temporary folder and removes it afterwards,
// so the tests never see each other's files.
class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` rewrites the XXXXXX in the buffer in place, so `pattern` holds the real name
    // afterwards. The ASSERT stops the test when creation fails.
    std::string pattern = (fs::temp_directory_path() / "kr-installer-linux-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // Tests that take rights away from a folder give them back before the end, so this removal can
  // reach everything.
  void TearDown() override { fs::remove_all(root_); }

  // Creates or truncates the file. Failures are not checked.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
  // Returns the whole content. An absent file yields "", because the stream simply fails.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

#if defined(__x86_64__)
// What remove_folder_tree names when the system answers every folder listing with the error `listing` and
// every removal of a folder with `removal` (0: as usual): run in a child process under a seccomp filter
// that gives those answers, since no file system gives them on demand.
std::vector<RemovalRefusal> removal_left_by_a_refusing_system(const fs::path& folder, int listing,
                                                              int removal) {
  // 0 lets the call run. Any other value makes the kernel fail the call with that errno without
  // running it.
  const auto answer = [](int error) {
    return error == 0 ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
  };
  // Any architecture other than x86_64 is allowed. getdents64, which lists a folder, gets
  // `listing`. An unlinkat whose flags equal AT_REMOVEDIR gets `removal`. Other unlinkat calls,
  // which remove files, and every other call are allowed. The jump offsets count instructions to
  // skip: unlinkat's false branch skips 3 to reach the last allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, answer(listing)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 3),
      // The flags, the third argument: its low half on this little-endian machine.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AT_REMOVEDIR, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, answer(removal)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // `sock_fprog` takes the instruction count as an unsigned short, hence the cast.
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The child sends its result back through this pipe as text, one refusal per line.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // The filter can never be removed once installed, so it is set only in a forked child, leaving
  // the test process unaffected.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The kernel refuses a seccomp filter from an unprivileged process unless no_new_privs is set
    // first. Exit code 3 marks that setup failed, and the parent's status check reports it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
      ::_exit(3);
    }
    // Each refusal becomes "path\treason\n". The parsing below splits at the first tab, so the
    // test paths must contain neither a tab nor a newline.
    std::string text;
    for (const RemovalRefusal& left : remove_folder_tree(folder))
      text += left.path.string() + "\t" + left.reason + "\n";
    // `_exit` skips exit handlers, so the child runs no cleanup of the fixture or the test
    // framework. Exit code 4 marks a short write.
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  // Reading stops at end of file. That comes once the child exits, but only because the parent
  // closed its own write end first; otherwise this loop would block.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A nonzero exit (3: filter not installed, 4: short write) or a death by signal fails here, and
  // the raw status is printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<RemovalRefusal> left;
  // Each line is cut at its first tab and its newline. For example "/t/emptied\tDirectory not
  // empty (os error 39)\n" gives the path "/t/emptied" and the rest as the reason.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::size_t tab = text.find('\t', at);
    left.push_back({text.substr(at, tab - at), text.substr(tab + 1, end - tab - 1)});
  }
  return left;
}

// A folder that stays with nothing named inside it (something came in during the removal) is named itself;
// one whose listing failed is named with that failure, which says why more than "not empty" would.
TEST_F(TempFolder, AFolderThatStaysWithNothingNamedInsideIsNamedForItsOwnReason) {
  // "emptied" has no entries, yet its removal is answered ENOTEMPTY, so the folder itself is named
  // with that error. "unlisted" cannot be listed (EIO), so it is named with EIO rather than with a
  // later ENOTEMPTY.
  fs::create_directories(root_ / "emptied");
  fs::create_directories(root_ / "unlisted");
  write(root_ / "unlisted/file", "x");
  EXPECT_EQ(removal_left_by_a_refusing_system(root_ / "emptied", 0, ENOTEMPTY),
            (std::vector<RemovalRefusal>{{root_ / "emptied", system_error_text(ENOTEMPTY)}}));
  EXPECT_EQ(removal_left_by_a_refusing_system(root_ / "unlisted", EIO, 0),
            (std::vector<RemovalRefusal>{{root_ / "unlisted", system_error_text(EIO)}}));
  // File removals were left allowed, so the file staying shows that nothing was removed from a
  // folder whose listing failed.
  EXPECT_EQ(read(root_ / "unlisted/file"), "x");
}
#endif

// A folder whose links the system cannot resolve keeps its path, less "." and "..".
TEST_F(TempFolder, XdgFolderBeyondALinkLoopDropsItsDotsAsWritten) {
  // A link to itself makes any lookup through it fail with a loop error. The path is then cleaned
  // as written: "loop/./x/../data" becomes "loop/data".
  fs::create_symlink(root_ / "loop", root_ / "loop");
  const fs::path looped = root_ / "loop/./x/../data";
  EXPECT_EQ(xdg_folder(environment({{"XDG_DATA_HOME", looped.string()}}), "XDG_DATA_HOME", ".local/share"),
            root_ / "loop/data");
}

// Empty and relative entries are skipped, as are a folder named like the program and a file
// without execute permission. The first runnable file wins, here the one in "c".
TEST_F(TempFolder, FindOnPathSkipsRelativeFoldersAndWhatCannotRun) {
  fs::create_directories(root_ / "a/zenity");  // a folder of that name
  fs::create_directories(root_ / "b");
  write(root_ / "b/zenity", "not executable");
  fs::create_directories(root_ / "c");
  write(root_ / "c/zenity", "#!/bin/sh\n");
  // Mode 0700 makes the script runnable by its owner, which is what sets it apart from "b/zenity".
  fs::permissions(root_ / "c/zenity", fs::perms::owner_all);
  // The list starts with two empty entries and then "relative", all of which must be skipped.
  const std::string list =
      "::relative:" + (root_ / "a").string() + ":" + (root_ / "b").string() + ":" + (root_ / "c").string();
  EXPECT_EQ(find_on_path("zenity", list), root_ / "c/zenity");
  // A name found in no folder, and an empty list, both give nullopt.
  EXPECT_EQ(find_on_path("kdialog", list), std::nullopt);
  EXPECT_EQ(find_on_path("zenity", ""), std::nullopt);
}

// The program is always double-quoted, with `"`, backquote, `$` and backslash escaped by a
// backslash. Arguments are quoted only when they need it: "a b", or "" so it stays one argument. A
// "%" is doubled, but only outside quotes, so a program holding "%" is written unquoted after
// "env".
TEST(DesktopEntry, QuotesExecByTheFormatsRules) {
  const struct {
    CommandLine command;
    std::string exec;
  } cases[] = {
      {{"/opt/k/kestrova-core", {"--uninstall"}}, R"("/opt/k/kestrova-core" --uninstall)"},
      {{"/home/a b/k", {"--uninstall", "--quiet"}}, R"("/home/a b/k" --uninstall --quiet)"},
      {{R"(/h/"q"/`x`/$y/k)", {}}, R"("/h/\"q\"/\`x\`/\$y/k")"},
      {{R"(/h/back\slash/k)", {}}, R"("/h/back\\slash/k")"},
      {{"/h/k", {""}}, R"("/h/k" "")"},
      // "%" only outside quotes, where it is defined; readers look the program up before "%%" becomes "%".
      {{"/h/100%/k", {"50%", "a b"}}, R"(env /h/100%%/k 50%% "a b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    EXPECT_EQ(desktop_exec_value(c.command), c.exec);
  }
  // Nothing defines a "%" that would need quotes around it.
  EXPECT_EQ(desktop_exec_value({"/h/a b/100%/k", {}}), std::nullopt);
  EXPECT_EQ(desktop_exec_value({"/h/k", {"50% off"}}), std::nullopt);
  // An entry whose uninstall command cannot be written is refused as a whole.
  EXPECT_EQ(
      desktop_entry_text(std::vector<UninstallValue>{{"UninstallString", CommandLine{"/h/a b%/k", {}}}}),
      std::nullopt);
}

// The program an entry runs is read back as it was written, whatever its quoting.
TEST(DesktopEntry, ItsCommandsProgramReadsBack) {
  // The cases cover plain, spaced, escaped, backslashed, "%" (written via env) and leading-space
  // programs, so each quoting path is parsed back.
  for (const std::string& program :
       {std::string("/opt/k/kestrova-core"), std::string("/home/a b/k"), std::string(R"(/h/"q"/`x`/$y/k)"),
        std::string(R"(/h/back\slash/k)"), std::string("/h/100%/k"), std::string(" /h/lead")}) {
    SCOPED_TRACE(program);
    const std::optional<std::string> entry = desktop_entry_text(std::vector<UninstallValue>{
        {"DisplayName", std::string("Kestrova")},
        {"UninstallString", CommandLine{program, {"--uninstall"}}},
        {"QuietUninstallString", CommandLine{"/elsewhere", {"--uninstall", "--quiet"}}},
    });
    ASSERT_TRUE(entry);
    EXPECT_EQ(desktop_exec_program(*entry), program);
  }
  // A missing Exec key, an unclosed quote and an empty value all give nullopt.
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nName=Kestrova\n"), std::nullopt);
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=\"/h/open quote\n"), std::nullopt);
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=\n"), std::nullopt);
  // No section header is needed, and an unquoted trailing backslash is kept as written.
  EXPECT_EQ(desktop_exec_program("Exec=/h/k\\"), "/h/k\\");
  // The key is "Exec" itself, not one that starts with it.
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExecFlags=/h/other\nExec=/h/k --uninstall\n"), "/h/k");
  // "env" alone names no program after it.
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=env\n"), "env");
}

// DisplayName, DisplayIcon and UninstallString become Name, Icon and Exec. Other values become
// "X-Kestrova-" plus their name, with a number written in decimal. Type comes first and
// NoDisplay=true last.
TEST(DesktopEntry, HoldsTheEntrysValuesWithStringEscapes) {
  const std::vector<UninstallValue> values = {
      {"DisplayName", std::string("Kestrova")},
      {"DisplayIcon", std::string(R"(/h/a\b/kestrova.png)")},
      {"UninstallString", CommandLine{R"(/h/a\b/k)", {"--uninstall"}}},
      {"Publisher", std::string(" Orvane")},
      {"NoModify", std::uint32_t{1}},
  };
  // Worked example. The icon `/h/a\b/kestrova.png` has its backslash doubled by string escaping.
  // The program `/h/a\b/k` is first quoted to `"/h/a\\b/k"`, then string-escaped again to
  // `"/h/a\\\\b/k"`. The leading space of " Orvane" becomes "\s".
  EXPECT_EQ(desktop_entry_text(values),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestrova\n"
            "Icon=/h/a\\\\b/kestrova.png\n"
            "Exec=\"/h/a\\\\\\\\b/k\" --uninstall\n"
            "X-Kestrova-Publisher=\\sOrvane\n"
            "X-Kestrova-NoModify=1\n"
            "NoDisplay=true\n");
}

TEST(DesktopEntry, RefusesControlCharactersAndBrokenUtf8) {
  // A newline, a tab, and 0xc3, a UTF-8 lead byte with no continuation byte, are each refused both
  // as a plain value and as a command's program.
  for (const std::string& bad : {std::string("/h/a\nb"), std::string("/h/a\tb"), std::string("/h/\xc3")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(desktop_entry_text(std::vector<UninstallValue>{{"DisplayIcon", bad}}), std::nullopt);
    EXPECT_EQ(desktop_entry_text(std::vector<UninstallValue>{{"UninstallString", CommandLine{bad, {}}}}),
              std::nullopt);
  }
  // U+FFFD is valid UTF-8 and is accepted: only the encoding is checked, not what the characters
  // mean.
  EXPECT_TRUE(plain_utf8_text("/h/\uFFFD/zoë"));
}

TEST(SystemErrorText, IsTheSystemsMessageWithItsNumber) {
  // The format is the C library's message, then " (os error N)" with the errno number.
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(TempFolder, WritingReplacesALinkInsteadOfFollowingIt) {
  write(root_ / "outside", "precious");
  fs::create_symlink(root_ / "outside", root_ / "manifest.json");
  // The name is a link to "outside". After the write the name holds a regular file with the new
  // text, and the link's target is unchanged.
  ASSERT_TRUE(write_file_atomically(root_ / "manifest.json", "new", 0666));
  EXPECT_FALSE(fs::is_symlink(root_ / "manifest.json"));
  EXPECT_EQ(read(root_ / "manifest.json"), "new");
  EXPECT_EQ(read(root_ / "outside"), "precious");
  // No temporary file is left behind, and the mode follows the file-creation mask.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
  // Under umask 022 this is 0666 & ~022 = 0644.
  EXPECT_EQ(fs::status(root_ / "manifest.json").permissions(),
            static_cast<fs::perms>(0666 & ~current_umask()));
}

TEST_F(TempFolder, AFailedWriteLeavesNoTemporaryFile) {
  fs::create_directories(root_ / "taken");  // a folder where the file should go
  // The folder standing at the name causes EISDIR, and the count of 1 shows only "taken" remains.
  // A missing parent folder gives ENOENT.
  const Result<void> written = write_file_atomically(root_ / "taken", "x", 0666);
  EXPECT_EQ(written, std::unexpected(system_error_text(EISDIR)));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_EQ(write_file_atomically(root_ / "missing/file", "x", 0666),
            std::unexpected(system_error_text(ENOENT)));
}

TEST_F(TempFolder, CopyReplacesAProgramThatIsOpenForRunning) {
  write(root_ / "new", "new program");
  write(root_ / "old", "old program");
  // The stream keeps the old file open. It still reads the old text after the copy, so the copy
  // gave the name a new file rather than overwriting the open one.
  std::ifstream held(root_ / "old");  // stands for the running image: its content must not change
  ASSERT_TRUE(copy_file_atomically(root_ / "new", root_ / "old", 0777));
  EXPECT_EQ(read(root_ / "old"), "new program");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "old program");
  // 0777 & ~umask, for example 0755 under umask 022.
  EXPECT_EQ(fs::status(root_ / "old").permissions(), static_cast<fs::perms>(0777 & ~current_umask()));
  EXPECT_EQ(copy_file_atomically(root_ / "absent", root_ / "x", 0777),
            std::unexpected(system_error_text(ENOENT)));
}

TEST_F(TempFolder, MakeFoldersAcceptsFoldersAndRefusesAFileInTheWay) {
  // Asking again for folders that exist succeeds.
  EXPECT_TRUE(make_folders(root_ / "a/b/c"));
  EXPECT_TRUE(make_folders(root_ / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  write(root_ / "file", "");
  // A file at the name gives EEXIST, and a file as a parent gives ENOTDIR. A link to a folder
  // counts as a folder.
  EXPECT_EQ(make_folders(root_ / "file"), std::unexpected(system_error_text(EEXIST)));
  EXPECT_EQ(make_folders(root_ / "file/sub"), std::unexpected(system_error_text(ENOTDIR)));
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  EXPECT_TRUE(make_folders(root_ / "link"));
}

TEST_F(TempFolder, ListingAndTreeRemovalNeverFollowLinks) {
  fs::create_directories(root_ / "outside/keep");
  write(root_ / "outside/keep/file", "precious");
  fs::create_directories(root_ / "install/sub/deeper");
  write(root_ / "install/sub/deeper/file", "x");
  fs::create_directory_symlink(root_ / "outside", root_ / "install/sub/link-to-outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "install/link-to-outside");
  write(root_ / "install/file", "x");
  fs::create_directory_symlink(root_ / "install", root_ / "linked-install");

  // An error means the folder is there but could not be listed. Nullopt means there is no folder
  // to list. Otherwise the entries come back, with links marked as not folders.
  const Result<std::optional<std::vector<ListedEntry>>> entries = list_folder_entries(root_ / "install");
  ASSERT_TRUE(entries && *entries);
  std::map<std::string, bool> kinds;
  for (const ListedEntry& e : **entries) kinds[e.path.filename().string()] = e.is_folder;
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{"file", false}, {"link-to-outside", false}, {"sub", true}}));
  // A link to a folder, an absent path and a file all give nullopt, not an error.
  for (const char* none : {"linked-install", "absent", "install/file"}) {
    const Result<std::optional<std::vector<ListedEntry>>> listed = list_folder_entries(root_ / none);
    EXPECT_TRUE(listed && !*listed) << none;
  }

  // A link is refused with ENOTDIR and left, rather than followed. Removing "sub" removes the link
  // inside it as a link, so "outside" keeps its file.
  EXPECT_EQ(remove_folder_tree(root_ / "install/link-to-outside"),
            (std::vector<RemovalRefusal>{{root_ / "install/link-to-outside", system_error_text(ENOTDIR)}}));
  EXPECT_EQ(remove_folder_tree(root_ / "install/sub"), std::vector<RemovalRefusal>());
  EXPECT_FALSE(fs::exists(root_ / "install/sub"));
  EXPECT_EQ(read(root_ / "outside/keep/file"), "precious");
}

// A folder that is there but refuses its listing is no absent folder: the reason is told. Files read back
// whole, and an absent one is none.
TEST_F(TempFolder, AFolderThatCannotBeListedAndFilesReadBack) {
  // Mode 0300: the folder can be entered but not listed, so the file inside can still be opened by
  // its full path.
  fs::create_directories(root_ / "closed");
  write(root_ / "closed/file", "x");
  fs::permissions(root_ / "closed", fs::perms::owner_write | fs::perms::owner_exec);
  const Result<std::optional<std::vector<ListedEntry>>> listed = list_folder_entries(root_ / "closed");
  const Result<std::optional<std::string>> through = read_whole_file(root_ / "closed/file");
  // Rights are restored before any check, so TearDown can remove the folder whatever the checks
  // find.
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  // Root passes permission checks, so listing succeeds even at mode 0300.
  if (::geteuid() == 0) {
    EXPECT_TRUE(listed && *listed);  // root lists whatever the mode
  } else {
    EXPECT_EQ(listed, std::unexpected(system_error_text(EACCES)));
  }
  using Read = Result<std::optional<std::string>>;
  EXPECT_EQ(through, Read(std::optional<std::string>("x")));
  // A 10000-byte file checks that a read spanning several chunks comes back whole.
  const std::string big(10000, 'b');
  write(root_ / "big", big);
  EXPECT_EQ(read_whole_file(root_ / "big"), Read(std::optional<std::string>(big)));
  // An absent file gives nullopt, and a folder gives EISDIR.
  EXPECT_EQ(read_whole_file(root_ / "absent"), Read(std::optional<std::string>()));
  EXPECT_EQ(read_whole_file(root_), std::unexpected(system_error_text(EISDIR)));
  // Neither waited on nor read without end.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "endless");
  for (const char* name : {"pipe", "endless"}) {
    EXPECT_EQ(read_whole_file(root_ / name), std::unexpected(std::string(kNotAPlainFile))) << name;
  }
}

// What the browsers and the desktop read stays readable by its owner whatever the umask.
TEST_F(TempFolder, FilesWrittenForOthersToReadStayReadableByTheirOwner) {
  // Umask 0477 alone would give 0666 & ~0477 = 0200, unreadable by the owner. The last argument,
  // 0600, is added back: 0200 | 0600 = 0600. The umask is restored before the checks.
  const mode_t umask_before = ::umask(0477);
  const Result<void> written = write_file_atomically(root_ / "manifest.json", "{}", 0666, 0600);
  ::umask(umask_before);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(root_ / "manifest.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TempFolder, RemovingTheFolderTakesALinkOnlyAndLeavesAFileAlone) {
  // Only HOME is set. The platform is needed for its methods, not for the folder.
  LinuxSetupPlatform platform(environment({{"HOME", root_.string()}}));
  fs::create_directories(root_ / "target");
  write(root_ / "target/file", "precious");
  fs::create_directory_symlink(root_ / "target", root_ / "linked");
  // A link to a folder is removed as a link (kRemoved), and the folder it points to keeps its
  // file.
  EXPECT_EQ(platform.remove_empty_folder(root_ / "linked"), Removal::kRemoved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "linked")));
  EXPECT_EQ(read(root_ / "target/file"), "precious");

  // A folder with content is refused.
  EXPECT_EQ(platform.remove_empty_folder(root_ / "target"), Removal::kRefused);
  write(root_ / "plain", "x");
  // A plain file, an absent path, a path below a file, and a 5000-character name longer than any
  // the system accepts are all reported as kAbsent. The file is left in place.
  EXPECT_EQ(platform.remove_empty_folder(root_ / "plain"), Removal::kAbsent);
  EXPECT_TRUE(fs::exists(root_ / "plain"));
  EXPECT_EQ(platform.remove_empty_folder(root_ / "absent"), Removal::kAbsent);
  EXPECT_EQ(platform.remove_empty_folder(root_ / "plain/below"), Removal::kAbsent);
  EXPECT_EQ(platform.remove_empty_folder(root_ / std::string(5000, 'x')), Removal::kAbsent);
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(platform.remove_empty_folder(root_ / "empty"), Removal::kRemoved);
}

// Only what is no folder may be set aside under a name of the installer's: a folder there, or a link to
// one, is the user's.
TEST_F(TempFolder, AFileIsNoFolderNorALinkToOne) {
  // A regular file, a link to one, and a dangling link count as files. A folder, a link to a
  // folder, an absent path and a path below a file do not.
  LinuxSetupPlatform platform(environment({{"HOME", root_.string()}}));
  fs::create_directories(root_ / "folder");
  write(root_ / "file", "x");
  fs::create_directory_symlink(root_ / "folder", root_ / "link-to-folder");
  fs::create_symlink(root_ / "file", root_ / "link-to-file");
  fs::create_symlink(root_ / "absent", root_ / "dangling");
  const struct {
    const char* name;
    bool file;
  } cases[] = {{"file", true},       {"link-to-file", true},    {"dangling", true},
               {"folder", false},    {"link-to-folder", false}, {"absent", false},
               {"file/below", false}};
  for (const auto& [name, file] : cases) EXPECT_EQ(platform.is_file(root_ / name), file) << name;
}

// What stands at a path, links followed: what a manifest may name as another install's program is a
// regular file that can run.
TEST_F(TempFolder, WhatStandsAtAPathFollowsLinks) {
  // Links are followed. A runnable regular file is kProgram and an unrunnable one kFile. A folder,
  // a link to a folder and a FIFO are kOther. A dangling link and an absent path are kNone.
  LinuxSetupPlatform platform(environment({{"HOME", root_.string()}}));
  write(root_ / "program", "#!/bin/sh\n");
  fs::permissions(root_ / "program", fs::perms::owner_all);
  write(root_ / "notes", "x");
  fs::permissions(root_ / "notes", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "program", root_ / "link to program");
  fs::create_symlink(root_ / "folder", root_ / "link to folder");
  fs::create_symlink(root_ / "absent", root_ / "dangling");
  const struct {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"program", FileKind::kProgram},      {"link to program", FileKind::kProgram},
      {"notes", FileKind::kFile},           {"folder", FileKind::kOther},
      {"link to folder", FileKind::kOther}, {"pipe", FileKind::kOther},
      {"dangling", FileKind::kNone},        {"absent", FileKind::kNone},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(platform.file_kind(root_ / name), kind) << name;
}

// A browser's host file of this host is one in a browser's own folder, whichever configuration folder holds
// that: the whole of the browser's folder name counts.
TEST(LinuxSetupPlatform, KnowsABrowsersHostFileInAnyConfigurationFolder) {
  // The path must end in a known browser folder, "NativeMessagingHosts" and this host's file name,
  // with any prefix before it. "Brave-Browser" without "BraveSoftware/" does not match, and
  // neither does another subfolder or another host's file. HOME does not limit where the folder
  // may be.
  LinuxSetupPlatform platform(environment({{"HOME", "/h"}}));
  const struct {
    const char* file;
    bool in_browser_folder;
  } cases[] = {
      {"/h/.config/google-chrome/NativeMessagingHosts/com.kestrova.core.json", true},
      {"/old/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kestrova.core.json", true},
      {"/old/microsoft-edge/NativeMessagingHosts/com.kestrova.core.json", true},
      {"/chromium/NativeMessagingHosts/com.kestrova.core.json", true},
      {"/old/Brave-Browser/NativeMessagingHosts/com.kestrova.core.json", false},
      {"/h/notes/NativeMessagingHosts/com.kestrova.core.json", false},
      {"/h/.config/chromium/Other/com.kestrova.core.json", false},
      {"/h/.config/chromium/NativeMessagingHosts/org.other.host.json", false},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(platform.in_browser_folder(file), expected) << file;
}

TEST_F(TempFolder, BrowserHostsAreOneFileEachAndNothingElseIsTouched) {
  // Both registrations write "{}" into one file each, and Brave's folders are created on the way.
  // The other host's file and the folder survive the removals.
  LinuxSetupPlatform platform(environment({{"HOME", (root_ / "home").string()}}));
  const fs::path config = root_ / "home/.config";
  const fs::path chromium = config / "chromium/NativeMessagingHosts";
  fs::create_directories(chromium);
  write(chromium / "other.host.json", "theirs");
  EXPECT_EQ(platform.register_browser_host(Browser::kChromium, "/unused", "{}"), std::nullopt);
  EXPECT_EQ(platform.register_browser_host(Browser::kBrave, "/unused", "{}"), std::nullopt);
  EXPECT_EQ(read(chromium / "com.kestrova.core.json"), "{}");
  EXPECT_EQ(read(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kestrova.core.json"), "{}");

  // Removing again, or removing a browser never registered, gives nullopt: an absent file is not a
  // failure.
  EXPECT_EQ(platform.remove_browser_host(Browser::kChromium), std::nullopt);
  EXPECT_FALSE(fs::exists(chromium / "com.kestrova.core.json"));
  EXPECT_EQ(platform.remove_browser_host(Browser::kChromium), std::nullopt);
  EXPECT_EQ(platform.remove_browser_host(Browser::kEdge), std::nullopt);
  EXPECT_EQ(read(chromium / "other.host.json"), "theirs");
  EXPECT_TRUE(fs::is_directory(chromium));

  // Failures name the file and the system's text.
  const fs::path chrome = config / "google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  // A folder at the file's name makes removal fail with EISDIR. The message names the full path
  // and the system's text.
  fs::create_directories(chrome);
  EXPECT_EQ(platform.remove_browser_host(Browser::kChrome),
            "manifeste du navigateur " + chrome.string() + " : " + system_error_text(EISDIR));
  // A file where a folder is expected gives ENOTDIR on registration. Removal then gives nullopt,
  // because nothing can exist below a file.
  write(config / "microsoft-edge", "a file where a folder is expected");
  EXPECT_EQ(platform.register_browser_host(Browser::kEdge, "/unused", "{}"),
            "manifeste du navigateur " +
                (config / "microsoft-edge/NativeMessagingHosts/com.kestrova.core.json").string() + " : " +
                system_error_text(ENOTDIR));
  EXPECT_EQ(platform.remove_browser_host(Browser::kEdge), std::nullopt);

  // A name too long to exist was never written: nothing to refuse.
  LinuxSetupPlatform deep(environment({{"XDG_CONFIG_HOME", (root_ / std::string(4100, 'c')).string()}}));
  EXPECT_EQ(deep.remove_browser_host(Browser::kChrome), std::nullopt);
  // Without HOME nor XDG_CONFIG_HOME there is no file to name.
  EXPECT_EQ(LinuxSetupPlatform(environment({})).register_browser_host(Browser::kChrome, "/unused", "{}"),
            "dossier de configuration de l'utilisateur introuvable");
}

TEST_F(TempFolder, BrowserFoldersMadeForAHostAreTheUsersOnly) {
  // Umask 022 alone would make new folders 0755. Every folder made for a host is 0700 instead.
  const mode_t umask_before = ::umask(022);
  LinuxSetupPlatform platform(environment({{"HOME", (root_ / "home").string()}}));
  const fs::path config = root_ / "home/.config";
  fs::create_directories(root_ / "home");
  fs::create_directories(config / "chromium");
  fs::permissions(config / "chromium", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(platform.register_browser_host(Browser::kBrave, "/unused", "{}"), std::nullopt);
  EXPECT_EQ(platform.register_browser_host(Browser::kChromium, "/unused", "{}"), std::nullopt);
  ::umask(umask_before);

  auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // 07777 keeps the permission bits together with setuid, setgid and sticky.
    return info.st_mode & 07777;
  };
  for (const fs::path& made : {config / "BraveSoftware", config / "BraveSoftware/Brave-Browser",
                               config / "BraveSoftware/Brave-Browser/NativeMessagingHosts",
                               config / "chromium/NativeMessagingHosts"}) {
    EXPECT_EQ(mode(made), 0700u) << made;
  }
  // A folder that was already there keeps its mode.
  EXPECT_EQ(mode(config / "chromium"), 0755u);
}

// Under a umask that takes the owner's rights away, what the install makes can still be entered and run.
TEST_F(TempFolder, FoldersAndTheProgramStayTheOwnersWhateverTheUmask) {
  write(root_ / "program", "#!/bin/sh\n");
  // Umask 0111 removes execute bits, so a folder would get 0777 & ~0111 = 0666 and could not be
  // entered. The owner's rwx is added back: 0666 | 0700 = 0766. The copy, asked for 0777 with at
  // least 0700, gets 0766 as well.
  const mode_t umask_before = ::umask(0111);
  const Result<void> made = make_folders(root_ / "a/b");
  const Result<void> copied = copy_file_atomically(root_ / "program", root_ / "a/b/copy", 0777, 0700);
  const Result<void> browser_made = make_folders(root_ / "private", 0700);
  ::umask(0777);
  // Under umask 0777 nothing would remain, so only the owner's 0700 is left.
  const Result<void> closed_made = make_folders(root_ / "closed");
  ::umask(umask_before);
  ASSERT_TRUE(made && copied && browser_made && closed_made);
  auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // Folders made without a mode match the default mode 0777 with the owner's 0700 added back.
  EXPECT_EQ(mode(root_ / "a"), 0766u);
  EXPECT_EQ(mode(root_ / "a/b"), 0766u);
  EXPECT_EQ(mode(root_ / "a/b/copy"), 0766u);
  // An explicit 0700 stays 0700: the umask takes only execute bits, and the owner's rights come
  // back.
  EXPECT_EQ(mode(root_ / "private"), 0700u);
  EXPECT_EQ(mode(root_ / "closed"), 0700u);
}

// One run at a time: the lock is on the user's data folder, and goes with its token.
TEST_F(TempFolder, TheSetupLockIsHeldUntilItsTokenGoes) {
  LinuxSetupPlatform platform(environment({{"HOME", root_.string()}}));
  // flock conflicts between separate opens even within one process, so a fresh open of the data
  // folder shows whether the lock is held.
  const auto try_lock = [this] {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  // The lock is taken on the data folder, the parent of the given path. It lasts as long as some
  // copy of the token lives.
  std::shared_ptr<void> held = platform.lock_setup(root_ / "Kestrova");
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_lock());
  held.reset();
  EXPECT_TRUE(try_lock());
  // No data folder yet: nothing to lock, nothing made.
  EXPECT_FALSE(platform.lock_setup(root_ / "absent/Kestrova"));
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

// The removal after exit waits for the end of the process that started it. Here that process is a child
// of the test, and the test, as subreaper, collects the detached shell too: no time-based wait.
TEST_F(TempFolder, DeferredRemovalRunsOnceTheInstallerHasEnded) {
  // Orphaned descendants, such as the detached shell, become children of the test process. That
  // lets waitpid collect them below.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fs::create_directories(root_ / "install/sub");
  write(root_ / "install/sub/file", "x");
  write(root_ / "install/left", "x");
  fs::create_directories(root_ / "outside");
  write(root_ / "outside/keep", "precious");
  fs::create_directory_symlink(root_ / "outside", root_ / "install/link");
  // The name carries shell substitution and quotes. A "pwned" file appearing would show the name
  // had been run as shell code instead of passed as data.
  write(root_ / "aside $(touch pwned) 'q'", "x");

  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  // The child stands for the installer. Exit code 4 means starting the removal failed, and 3 means
  // something was removed while the child was still running.
  if (installer == 0) {
    LinuxSetupPlatform platform(environment({{"HOME", root_.string()}}));
    // Files set aside come first, then the install folder.
    if (!platform.start_deferred_removal({{root_ / "aside $(touch pwned) 'q'"}, root_ / "install"}))
      ::_exit(4);
    // Still running: nothing may have gone yet.
    ::_exit(fs::exists(root_ / "install/left") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Waits for every remaining descendant. The loop ends when none is left, which means the removal
  // has finished, without any timed wait.
  while (::waitpid(-1, &status, 0) > 0) {
  }
  // Subreaper status is given up so later tests do not inherit orphans.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);

  // The install folder and the set-aside file are gone. The link inside was removed without
  // reaching "outside", whose file stays.
  EXPECT_FALSE(fs::exists(root_ / "install"));
  EXPECT_FALSE(fs::exists(root_ / "aside $(touch pwned) 'q'"));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_EQ(read(root_ / "outside/keep"), "precious");
}

}  // namespace
}  // namespace kr
