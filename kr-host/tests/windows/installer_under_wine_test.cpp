// The Windows installer under Wine, for what only the Linux side can set up: the display language, which
// Wine takes from LC_ALL of the Unix process that starts the program (each case starts kr_setup_runner,
// which starts the program and answers its box, with its own LC_ALL), and links, which Wine's programs
// cannot make (a Unix symbolic link is a link to them).
#include "e2e/host_process.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

// The folder as Wine names it.
std::string windows_path(const std::filesystem::path& path) {
  // Wine's Z: drive is the Unix root.
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// How the runner starts the program.
struct RunnerStart {
  std::string_view locale = "C";
  // The program to run, as Wine names it; the Windows build's own when none.
  std::optional<std::string> program = std::nullopt;
  // Whether the runner returns only once the removal shells that the program left have ended.
  bool wait_for_shells = false;
};

// Runs the Windows program's installer with the folders of `scratch`; the runner's report.
std::optional<std::string> run_installer(const std::filesystem::path& scratch,
                                         const std::vector<std::string>& args, const RunnerStart& how = {}) {
  std::vector<std::string> runner_args;
  if (how.wait_for_shells) runner_args.emplace_back("--wait-for-shells");
  runner_args.push_back(windows_path(scratch / "Local"));
  runner_args.push_back(windows_path(scratch / "Temp"));
  runner_args.push_back(
      how.program.value_or(windows_path(std::string(KR_WINDOWS_BUILD_DIR) + "/kr-host/kestrova-core.exe")));
  runner_args.insert(runner_args.end(), args.begin(), args.end());
  return test::run_windows_tool("kr_setup_runner.exe", runner_args, {"LC_ALL=" + std::string(how.locale)});
}

TEST(WindowsInstallerLanguage, TheDisplayLanguageChoosesAmongSevenElseEnglish) {
  constexpr std::string_view kGerman =
      "Kestrova wurde von diesem Computer entfernt: Programm, Einstellungen und Schlüssel im "
      "Windows-Tresor.\n\n"
      "Entferne zum Schluss auch die Erweiterung aus deinem Browser.";
  constexpr std::string_view kEnglish =
      "Kestrova has been removed from this computer: program, settings and keys in the Windows vault.\n\n"
      "To finish, also remove the extension from your browser.";
  const struct {
    std::string_view locale;
    std::string_view text;
  } cases[] = {
      {"de_DE.UTF-8", kGerman},
      {"de_CH.UTF-8", kGerman},
      {"de_AT.UTF-8", kGerman},
      {"es_ES.UTF-8",
       "Kestrova se ha desinstalado de este ordenador: programa, ajustes y claves de la caja fuerte de "
       "Windows.\n\n"
       "Para terminar, quita también la extensión del navegador."},
      {"fr_BE.UTF-8",
       "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du coffre de Windows.\n\n"
       "Pour finir, retire aussi l'extension de ton navigateur."},
      {"it_IT.UTF-8",
       "Kestrova è stato disinstallato da questo computer: programma, impostazioni e chiavi della cassaforte "
       "di "
       "Windows.\n\nPer finire, rimuovi anche l'estensione dal browser."},
      {"nl_NL.UTF-8",
       "Kestrova is van deze computer verwijderd: programma, instellingen en sleutels in de "
       "Windows-kluis.\n\n"
       "Verwijder tot slot ook de extensie uit je browser."},
      {"pl_PL.UTF-8",
       "Kestrova został odinstalowany z tego komputera: program, ustawienia i klucze z sejfu Windows.\n\n"
       "Na koniec usuń też rozszerzenie z przeglądarki."},
      {"en_US.UTF-8", kEnglish},
      {"pt_PT.UTF-8", kEnglish},
      {"ja_JP.UTF-8", kEnglish},
      {"cs_CZ.UTF-8", kEnglish},
      {"C", kEnglish},
  };
  for (const auto& [locale, text] : cases) {
    SCOPED_TRACE(std::string(locale));
    // Nothing installed: the uninstall succeeds at once and says so.
    const test::TempFolder scratch("kestrova-language");
    std::filesystem::create_directory(scratch.path() / "Local");
    std::filesystem::create_directory(scratch.path() / "Temp");
    const std::optional<std::string> report =
        run_installer(scratch.path(), {"--uninstall"}, {.locale = locale});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "exit 0\nicon information\nshells 0\n" + std::string(text));
  }
}

// The install's warning on a program path with a "%", and its advice on a file that refused it, in a
// language other than French.
TEST(WindowsInstallerLanguage, TheInstallsWarningAndFileAdviceInEnglish) {
  const test::TempFolder scratch("kestrova-%OS%-language");
  std::filesystem::create_directory(scratch.path() / "Local");
  std::filesystem::create_directory(scratch.path() / "Temp");
  const std::filesystem::path folder = scratch.path() / "Local" / "Kestrova";
  const std::optional<std::string> installed = run_installer(scratch.path(), {}, {.locale = "en_US.UTF-8"});
  ASSERT_TRUE(installed);
  EXPECT_EQ(
      *installed,
      "exit 0\nicon information\nshells 0\nKestrova is installed.\n\nGo back to the extension and click "
      "“Check the installation”.\nIf nothing changes, close all your browser windows, then open it "
      "again.\n\nWarning: the program’s path contains a “%”, which some browsers read as a variable; "
      "they will then be unable to start Kestrova:\n" +
          windows_path(folder / "kestrova-core.exe") +
          "\nIf the check fails, install Kestrova from a Windows account whose folder has no “%” in it.");

  // A folder in the manifest's place.
  const std::filesystem::path manifest = folder / "com.kestrova.core.json";
  std::filesystem::remove(manifest);
  std::filesystem::create_directory(manifest);
  const std::optional<std::string> refused = run_installer(scratch.path(), {}, {.locale = "en_US.UTF-8"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(
      refused->starts_with("exit 1\nicon error\nshells 0\nThe installation could not finish:\nmanifeste " +
                           windows_path(manifest) + " : "))
      << *refused;
  EXPECT_TRUE(refused->ends_with(
      ")\n\nMake sure this file can be changed (close the program that has it open), then try "
      "again."))
      << *refused;

  std::filesystem::remove(manifest);
  ASSERT_TRUE(run_installer(scratch.path(), {"--uninstall", "--quiet"}, {.wait_for_shells = true}));
}

// A link in the install folder is never followed, nor set aside for the shell, whose "del" would empty the
// folder it leads to; and the folder that still holds it (Wine's programs cannot remove a Unix link) is not
// left to the shell either, whose "rmdir /s" of Wine follows links. What stays is a failure, and the program
// stays with it for a rerun.
TEST(WindowsInstallerLinks, ALinkInTheInstallFolderIsNeverFollowed) {
  const test::TempFolder scratch("kestrova-links");
  const std::filesystem::path local = scratch.path() / "Local";
  const std::filesystem::path elsewhere = scratch.path() / "ailleurs";
  std::filesystem::create_directories(scratch.path() / "Temp");
  std::filesystem::create_directories(elsewhere / "sous-dossier");
  std::ofstream(elsewhere / "précieux.txt") << "à garder";
  std::ofstream(elsewhere / "sous-dossier" / "aussi.txt") << "à garder";
  ASSERT_EQ(run_installer(scratch.path(), {"--quiet"}), "exit 0\nicon none\nshells 0\nnone");
  const std::filesystem::path folder = local / "Kestrova";
  std::filesystem::create_directories(folder / "cache");
  std::filesystem::create_directory_symlink(elsewhere, folder / "lien");
  std::filesystem::create_directory_symlink(elsewhere, folder / "cache" / "lien");

  EXPECT_EQ(run_installer(scratch.path(), {"--uninstall", "--quiet"}, {.wait_for_shells = true}),
            "exit 1\nicon none\nshells 0\nnone");
  EXPECT_TRUE(std::filesystem::exists(folder / "kestrova-core.exe"));
  EXPECT_FALSE(std::filesystem::exists(folder / "com.kestrova.core.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "lien"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "cache" / "lien"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path() / "Temp"), {}), 0);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "précieux.txt"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "sous-dossier" / "aussi.txt"));
}

// An install folder that is itself a link (moved to another drive and linked back) is neither listed nor
// emptied through: the installer's own files go through it by name, the rest is the user's. The link itself
// is the uninstall's to remove (Wine's programs cannot remove a Unix link, so here it stays), and it is never
// handed to the shell, whose "rmdir /s" would empty what it leads to. The installed program, run through the
// link, is set aside and removed by the shell once the uninstall has ended.
TEST(WindowsInstallerLinks, AnInstallFolderThatIsALinkLosesOnlyTheInstallersFiles) {
  for (const bool from_installed : {false, true}) {
    SCOPED_TRACE(from_installed ? "run from the installed program" : "run from elsewhere");
    const test::TempFolder scratch("kestrova-linked-folder");
    const std::filesystem::path folder = scratch.path() / "Local" / "Kestrova";
    const std::filesystem::path moved = scratch.path() / "autre-disque" / "Kestrova";
    std::filesystem::create_directories(scratch.path() / "Temp");
    ASSERT_EQ(run_installer(scratch.path(), {"--quiet"}), "exit 0\nicon none\nshells 0\nnone");
    std::filesystem::create_directories(moved.parent_path());
    std::filesystem::rename(folder, moved);
    std::filesystem::create_directory_symlink(moved, folder);
    std::ofstream(moved / "kestrova-core.ancien.exe") << "une version plus ancienne";
    std::ofstream(moved / "précieux.txt") << "à garder";
    std::filesystem::create_directories(moved / "sous-dossier");
    std::ofstream(moved / "sous-dossier" / "aussi.txt") << "à garder";
    std::optional<std::string> program;
    if (from_installed) program = windows_path(folder / "kestrova-core.exe");

    EXPECT_EQ(run_installer(scratch.path(), {"--uninstall", "--quiet"},
                            {.program = program, .wait_for_shells = true}),
              "exit 0\nicon none\nshells " + std::string(from_installed ? "1" : "0") + "\nnone");
    EXPECT_TRUE(std::filesystem::is_symlink(folder));
    for (const char* name :
         {"kestrova-core.exe", "kestrova-core.ancien.exe", "com.kestrova.core.json", "kestrova.ico"}) {
      EXPECT_FALSE(std::filesystem::exists(moved / name)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(moved), {}), 2);
    for (const char* name : {"précieux.txt", "sous-dossier/aussi.txt"}) {
      std::ifstream in(moved / name);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "à garder") << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path() / "Temp"), {}), 0);
  }
}

}  // namespace
}  // namespace kr
