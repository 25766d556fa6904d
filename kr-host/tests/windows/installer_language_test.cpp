// The Windows installer's message box in the user's display language, run under Wine from here: Wine takes
// the display language from LC_ALL of the Unix process that starts the program, so each case starts
// kr_setup_runner (which starts the program and answers its box) with its own LC_ALL.
#include "e2e/host_process.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

// The folder as Wine names it.
std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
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
    const std::optional<std::string> report = test::run_windows_tool(
        "kr_setup_runner.exe",
        {windows_path(scratch.path() / "Local"), windows_path(scratch.path() / "Temp"),
         windows_path(std::string(KR_WINDOWS_BUILD_DIR) + "/kr-host/kestrova-core.exe"), "--uninstall"},
        {"LC_ALL=" + std::string(locale)});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "exit 0\nicon information\n" + std::string(text));
  }
}

}  // namespace
}  // namespace kr
