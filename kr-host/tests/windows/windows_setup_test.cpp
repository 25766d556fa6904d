// The installer's Windows layer in-process, under Wine: the rules it applies by itself (which folders count
// as absolute, which display languages it speaks, the removal command after exit), the registry writer read
// back with the system's own calls, and the file operations on a scratch folder.
#include "platform/windows/windows_setup_platform.hpp"

#include "installer/setup_data.hpp"
#include "platform/windows/user_registry.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_errors.hpp"
#include "scratch_folder.hpp"
#include "stored_value.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kr {
namespace {

using namespace std::string_literals;

std::wstring wide(std::string_view text) {
  return *wide_from_utf8(text);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AbsoluteWindowsPath, DriveUncAndDevicePathsOnly) {
  const struct {
    std::wstring_view path;
    bool absolute;
  } cases[] = {
      {L"C:\\Users\\marie\\AppData\\Local", true},
      {L"c:/Users", true},
      {L"Z:\\", true},
      {L"\\\\serveur\\partage", true},
      {L"\\\\serveur\\partage\\dossier", true},
      {L"//serveur/partage", true},
      {L"\\\\.\\C:\\Users", true},
      {L"\\\\?\\C:\\Users", true},
      {L"", false},
      {L"C:", false},
      {L"C:Users", false},
      {L"1:\\Users", false},
      {L"Users\\marie", false},
      {L"\\Users\\marie", false},
      {L"\\\\serveur", false},
      {L"\\\\serveur\\", false},
      {L"\\\\\\partage", false},
  };
  for (const auto& [path, absolute] : cases) {
    EXPECT_EQ(absolute_windows_path(path), absolute) << utf8_from_wide_lossy(path);
  }
}

TEST(SetupLanguageFromDisplayLanguage, SevenPrimaryLanguagesElseEnglish) {
  const struct {
    std::uint16_t language_id;
    SetupLanguage language;
  } cases[] = {
      {0x0407, SetupLanguage::kDe},  // German
      {0x0807, SetupLanguage::kDe},  // Swiss German
      {0x0c07, SetupLanguage::kDe},  // Austrian German
      {0x040a, SetupLanguage::kEs},
      {0x0c0a, SetupLanguage::kEs},
      {0x040c, SetupLanguage::kFr},
      {0x080c, SetupLanguage::kFr},
      {0x0410, SetupLanguage::kIt},
      {0x0413, SetupLanguage::kNl},
      {0x0813, SetupLanguage::kNl},
      {0x0415, SetupLanguage::kPl},
      {0x0409, SetupLanguage::kEn},
      {0x0809, SetupLanguage::kEn},
      {0x0416, SetupLanguage::kEn},  // Portuguese
      {0x0411, SetupLanguage::kEn},  // Japanese
      {0x0405, SetupLanguage::kEn},  // Czech
      {0x0406, SetupLanguage::kEn},  // Danish, below German
      {0x0408, SetupLanguage::kEn},  // Greek, between German and English
      {0x0414, SetupLanguage::kEn},  // Norwegian, between Dutch and Polish
      {0x0000, SetupLanguage::kEn},
      // Only the low ten bits name the language.
      {0xfc15, SetupLanguage::kPl},
      {0x0815, SetupLanguage::kPl},
      {0x0407 + 0x400, SetupLanguage::kDe},
      {0x0015 + 0x3e0, SetupLanguage::kEn},
      // Bits 8 and 9 belong to the primary language: these are not German and French.
      {0x0107, SetupLanguage::kEn},
      {0x020c, SetupLanguage::kEn},
  };
  for (const auto& [language_id, language] : cases) {
    EXPECT_EQ(language_from_ui_language(language_id), language) << std::hex << language_id;
  }
}

// The command names each path through a variable, whatever the path holds: cmd reads "%NAME%" in double
// quotes too, and a variable's value only once. ping is the system folder's, named the same way.
TEST(DeferredRemoval, WaitsThenDeletesEachFileThenTheFolderNamedByVariables) {
  PendingRemovals pending;
  pending.files = {std::filesystem::path(L"C:\\Users\\m%OS%e\\Temp\\kestrova-a-supprimer-42-0.exe"),
                   std::filesystem::path(L"C:\\Users\\m%OS%e\\AppData\\Local\\Kestrova\\notes & co!^.txt")};
  pending.folder = std::filesystem::path(L"C:\\Users\\m%OS%e\\AppData\\Local\\Kestrova");
  const DeferredRemoval removal = deferred_removal(pending, L"D:\\W%OS%\\System32");
  EXPECT_EQ(removal.command,
            L"\"%KR_PING%\" -n 4 127.0.0.1 >nul & del /f /q \"%KR_DEL_1%\" & del /f /q \"%KR_DEL_2%\" & "
            L"rmdir /s /q \"%KR_DEL_DIR%\"");
  EXPECT_EQ(removal.variables,
            (std::vector<ShellVariable>{
                {L"KR_PING", L"D:\\W%OS%\\System32\\ping.exe"},
                {L"KR_DEL_1", L"C:\\Users\\m%OS%e\\Temp\\kestrova-a-supprimer-42-0.exe"},
                {L"KR_DEL_2", L"C:\\Users\\m%OS%e\\AppData\\Local\\Kestrova\\notes & co!^.txt"},
                {L"KR_DEL_DIR", L"C:\\Users\\m%OS%e\\AppData\\Local\\Kestrova"},
            }));

  const DeferredRemoval folder_only = deferred_removal({{}, std::filesystem::path(L"D:\\K")}, L"C:\\S");
  EXPECT_EQ(folder_only.command, L"\"%KR_PING%\" -n 4 127.0.0.1 >nul & rmdir /s /q \"%KR_DEL_DIR%\"");
  EXPECT_EQ(folder_only.variables,
            (std::vector<ShellVariable>{{L"KR_PING", L"C:\\S\\ping.exe"}, {L"KR_DEL_DIR", L"D:\\K"}}));
}

// A variable carries the name exactly as the system has it, an unpaired surrogate included; a path resolved
// behind a link loses the \\?\ that cmd does not read.
TEST(DeferredRemoval, PathsGoToTheShellAsTheSystemNamesThem) {
  const std::wstring unpaired = std::wstring(L"D:\\a") + wchar_t(0xD800) + L"b";
  const struct {
    std::wstring path;
    std::wstring value;
  } cases[] = {
      {unpaired, unpaired},
      {L"\\\\?\\E:\\autre\\Kestrova\\kestrova-core.exe", L"E:\\autre\\Kestrova\\kestrova-core.exe"},
      {L"\\\\?\\UNC\\serveur\\partage\\k.exe", L"\\\\serveur\\partage\\k.exe"},
      {L"\\\\?\\Volume{1234}\\k.exe", L"\\\\?\\Volume{1234}\\k.exe"},
      {L"\\\\serveur\\partage\\k.exe", L"\\\\serveur\\partage\\k.exe"},
  };
  for (const auto& [path, value] : cases) {
    const DeferredRemoval removal = deferred_removal({{std::filesystem::path(path)}, {}}, L"C:\\S");
    ASSERT_EQ(removal.variables.size(), 2u);
    EXPECT_EQ(removal.variables[1], (ShellVariable{L"KR_DEL_1", value})) << utf8_from_wide_lossy(path);
  }
}

// The shell's environment holds what it needs to run and the paths, sorted by name without regard to case
// as CreateProcess asks, and none of the variables that a "%" in a path could otherwise call up (OS,
// USERNAME, TEMP, ...).
TEST(DeferredRemoval, TheShellsEnvironmentHoldsOnlyWhatItNeedsAndThePaths) {
  const auto lookup = [](const wchar_t* name) -> std::optional<std::wstring> {
    const std::wstring_view wanted = name;
    if (wanted == L"SystemRoot") return L"C:\\Windows";
    if (wanted == L"windir") return L"C:\\Windows";
    if (wanted == L"PATH") return L"C:\\Windows\\system32;C:\\Windows";
    if (wanted == L"PATHEXT") return L".COM;.EXE";
    if (wanted == L"OS") return L"Windows_NT";
    return std::nullopt;
  };
  const std::wstring block =
      deferred_removal_environment(lookup, {{L"KR_PING", L"C:\\Windows\\System32\\ping.exe"},
                                            {L"KR_DEL_1", L"C:\\T%OS%T\\a.exe"},
                                            {L"KR_DEL_2", L"C:\\T%OS%T\\b.exe"},
                                            {L"KR_DEL_10", L"C:\\T%OS%T\\j.exe"},
                                            {L"KR_DEL_DIR", L"C:\\L%OS%L"}});
  EXPECT_EQ(block,
            L"KR_DEL_1=C:\\T%OS%T\\a.exe\0KR_DEL_10=C:\\T%OS%T\\j.exe\0KR_DEL_2=C:\\T%OS%T\\b.exe\0"
            L"KR_DEL_DIR=C:\\L%OS%L\0KR_PING=C:\\Windows\\System32\\ping.exe\0"
            L"PATH=C:\\Windows\\system32;C:\\Windows\0PATHEXT=.COM;.EXE\0SystemRoot=C:\\Windows\0"
            L"windir=C:\\Windows\0\0"s);
  // With nothing to keep, still a block: its end.
  EXPECT_EQ(deferred_removal_environment([](const wchar_t*) { return std::nullopt; }, {}),
            std::wstring(1, L'\0'));
}

// Neither a user's AutoRun command nor delayed expansion runs in the shell; the command goes in one pair of
// quotes, which /s alone takes off.
TEST(DeferredRemoval, RunsTheSystemShellOfSystemRoot) {
  const std::wstring_view command = L"\"%KR_PING%\" -n 4 127.0.0.1 >nul & rmdir /s /q \"%KR_DEL_DIR%\"";
  const std::wstring quoted = L" /d /v:off /s /c \"" + std::wstring(command) + L"\"";
  EXPECT_EQ(deferred_removal_command_line(L"D:\\WINNT", command),
            L"\"D:\\WINNT\\System32\\cmd.exe\"" + quoted);
  EXPECT_EQ(deferred_removal_command_line(L"D:\\WINNT\\", command),
            L"\"D:\\WINNT\\System32\\cmd.exe\"" + quoted);
  EXPECT_EQ(deferred_removal_folder(L"D:\\WINNT"), L"D:\\WINNT\\System32");
  const std::wstring fallback = L"\"C:\\Windows\\System32\\cmd.exe\"";
  EXPECT_EQ(deferred_removal_command_line(std::nullopt, command), fallback + quoted);
  EXPECT_EQ(deferred_removal_command_line(std::wstring(L"D:\\W") + wchar_t(0xDC00), command),
            fallback + quoted);
  EXPECT_EQ(deferred_removal_folder(std::nullopt), L"C:\\Windows\\System32");
}

// At the next sign-in, what another process held goes by the paths themselves, for want of a shell
// environment of our own: each file, then the folder, which only "rmdir" without /s removes, so that an
// install made since stays. A path that cmd would read as a variable, or a command longer than Windows runs
// from RunOnce, is refused with the reason.
TEST(SignInRemoval, DeletesEachFileThenTheFolderOnceEmpty) {
  const std::filesystem::path file = L"C:\\Users\\marie\\Temp\\kestrova-a-supprimer-42-0.exe";
  const std::filesystem::path folder = L"C:\\Users\\marie\\AppData\\Local\\Kestrova";
  const std::wstring shell = L"\"D:\\WINNT\\System32\\cmd.exe\" /d /v:off /s /c \"";
  EXPECT_EQ(sign_in_removal_command({file, L"\\\\?\\E:\\T\\k.exe"}, folder, L"D:\\WINNT"),
            shell + L"del /f /q \"" + file.native() + L"\" & del /f /q \"E:\\T\\k.exe\" & rmdir \"" +
                folder.native() + L"\"\"");
  EXPECT_EQ(sign_in_removal_command({}, folder, L"D:\\WINNT"),
            shell + L"rmdir \"" + folder.native() + L"\"\"");
  EXPECT_EQ(sign_in_removal_command({file}, std::nullopt, L"D:\\WINNT"),
            shell + L"del /f /q \"" + file.native() + L"\"\"");

  const Result<std::wstring> percent =
      sign_in_removal_command({L"C:\\T%OS%T\\kestrova-a-supprimer-42-0.exe"}, std::nullopt, L"C:\\Windows");
  ASSERT_FALSE(percent);
  EXPECT_EQ(
      percent.error(),
      "un « % » dans le chemin, que cmd.exe lirait comme une variable, empêche de l'effacer à la prochaine "
      "ouverture de session");
  EXPECT_FALSE(sign_in_removal_command({}, L"C:\\L%L", L"C:\\Windows"));
  // 260 characters in all, then 261.
  const std::wstring fits = L"\"C:\\Windows\\System32\\cmd.exe\" /d /v:off /s /c \"del /f /q \"\"\"";
  const std::filesystem::path longest = L"C:\\" + std::wstring(MAX_PATH - fits.size() - 3, L'x');
  ASSERT_TRUE(sign_in_removal_command({longest}, std::nullopt, L"C:\\Windows"));
  EXPECT_EQ(sign_in_removal_command({longest}, std::nullopt, L"C:\\Windows")->size(), std::size_t{MAX_PATH});
  const Result<std::wstring> too_long =
      sign_in_removal_command({longest.native() + L"x"}, std::nullopt, L"C:\\Windows");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "chemin trop long pour l'effacer à la prochaine ouverture de session");
}

TEST(WindowsErrorText, IsTheSystemsMessageAndTheCode) {
  const std::string text = windows_error_text(ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(text.ends_with(" (os error 2)")) << text;
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(message.back() == ' ' || message.back() == '\n' || message.back() == '\r') << text;
  EXPECT_EQ(windows_error_text(0x2fffffff), "(os error 805306367)");
}

// The registry writer's work as another program reads it: type and every byte of the data.
class UserRegistry : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, wide(key_).c_str()); }

  std::optional<test::StoredValue> read(const std::string& key, const wchar_t* name) {
    return test::stored_value(wide(key).c_str(), name);
  }

  const std::string key_ = "Software\\Kestrova tests\\registre-" + std::to_string(GetCurrentProcessId());
};

TEST_F(UserRegistry, TextsKeepTheirNulAndNumbersAreLittleEndian) {
  const std::string key = key_ + "\\absente\\plus bas";  // neither key exists yet
  EXPECT_EQ(write_user_registry_value(key, "Texte", std::string("C:\\Dossier é")), std::nullopt);
  EXPECT_EQ(write_user_registry_value(key, "Vide", std::string()), std::nullopt);
  EXPECT_EQ(write_user_registry_value(key, "Nombre", std::uint32_t{0x01020304}), std::nullopt);
  EXPECT_EQ(write_user_registry_value(key, std::nullopt, std::string("défaut")), std::nullopt);

  const std::optional<test::StoredValue> text = read(key, L"Texte");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text->bytes, std::string("C\0:\0\\\0D\0o\0s\0s\0i\0e\0r\0 \0\xe9\0\0\0", 26));
  const std::optional<test::StoredValue> empty = read(key, L"Vide");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(empty->bytes, std::string(2, '\0'));
  const std::optional<test::StoredValue> number = read(key, L"Nombre");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(number->bytes, "\x04\x03\x02\x01");
  const std::optional<test::StoredValue> unnamed = read(key, nullptr);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(unnamed->bytes, std::string("d\0\xe9\0f\0a\0u\0t\0\0\0", 14));

  // Written again: replaced, whatever the value was.
  EXPECT_EQ(write_user_registry_value(key, "Texte", std::uint32_t{1}), std::nullopt);
  EXPECT_EQ(write_user_registry_value(key, "Nombre", std::string("x")), std::nullopt);
  EXPECT_EQ(read(key, L"Texte")->bytes, std::string("\1\0\0\0", 4));
  EXPECT_EQ(read(key, L"Nombre")->bytes, std::string("x\0\0\0", 4));
}

TEST_F(UserRegistry, AKeyThatCannotBeCreatedRefusesTheWrite) {
  // A volatile key can hold only volatile keys: the writer's lasting key cannot be made under it.
  // Its parents are made lasting first: Wine makes every missing parent of a volatile key volatile,
  // which would refuse the other tests' keys under the shared parent.
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(key_).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  HKEY volatile_key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(key_ + "\\volatile").c_str(), 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &volatile_key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(volatile_key);
  EXPECT_EQ(write_user_registry_value(key_ + "\\volatile\\dessous", "Nom", std::string("valeur")),
            "registre : écriture refusée");
  EXPECT_FALSE(read(key_ + "\\volatile\\dessous", L"Nom"));
}

TEST_F(UserRegistry, TextsAreReadBackWholeAndNothingElseIsText) {
  const std::string long_text(3000, 'x');
  ASSERT_EQ(write_user_registry_value(key_, "Texte", std::string("C:\\Dossier é")), std::nullopt);
  ASSERT_EQ(write_user_registry_value(key_, "Long", long_text), std::nullopt);
  ASSERT_EQ(write_user_registry_value(key_, "Vide", std::string()), std::nullopt);
  ASSERT_EQ(write_user_registry_value(key_, "Nombre", std::uint32_t{1}), std::nullopt);
  EXPECT_EQ(read_user_registry_text(key_, "Texte"), L"C:\\Dossier \u00e9");
  EXPECT_EQ(read_user_registry_text(key_, "Long"), std::wstring(long_text.begin(), long_text.end()));
  EXPECT_EQ(read_user_registry_text(key_, "Vide"), L"");
  EXPECT_EQ(read_user_registry_text(key_, "Nombre"), std::nullopt);
  EXPECT_EQ(read_user_registry_text(key_, "Absente"), std::nullopt);
  EXPECT_EQ(read_user_registry_text(key_ + "\\absente", "Texte"), std::nullopt);
}

TEST_F(UserRegistry, RemovingATreeTakesEverythingUnderIt) {
  ASSERT_EQ(write_user_registry_value(key_ + "\\a\\b", "Nom", std::uint32_t{1}), std::nullopt);
  ASSERT_EQ(write_user_registry_value(key_ + "\\a", "Nom", std::uint32_t{1}), std::nullopt);
  EXPECT_EQ(delete_user_registry_tree(key_ + "\\a"), Removal::kRemoved);
  EXPECT_FALSE(read(key_ + "\\a\\b", L"Nom"));
  EXPECT_FALSE(read(key_ + "\\a", L"Nom"));
  EXPECT_EQ(delete_user_registry_tree(key_ + "\\a"), Removal::kAbsent);
}

class WindowsSetupFiles : public ::testing::Test {
 protected:
  test::ScratchFolder scratch_{"kestrova-setup"};
  WindowsSetupPlatform platform_;
  std::filesystem::path at(std::string_view name) const { return scratch_.path() / name; }
};

TEST_F(WindowsSetupFiles, TheUserFolderIsLocalAppDataWhenAbsolute) {
  std::optional<std::wstring> saved;
  if (const DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0)) {
    saved.emplace(size, L'\0');
    saved->resize(GetEnvironmentVariableW(L"LOCALAPPDATA", saved->data(), size));
  }
  const struct {
    const wchar_t* value;
    std::optional<std::wstring> folder;
  } cases[] = {
      {L"C:\\Users\\marie\\AppData\\Local", L"C:\\Users\\marie\\AppData\\Local"},
      {L"\\\\serveur\\profils\\marie", L"\\\\serveur\\profils\\marie"},
      {L"C:", std::nullopt},
      {L"AppData\\Local", std::nullopt},
      {L"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, folder] : cases) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", value);
    const Result<std::filesystem::path> found = platform_.user_data_folder(SetupMode::kInstall);
    EXPECT_EQ(found.has_value(), folder.has_value()) << (value ? utf8_from_wide_lossy(value) : std::string());
    if (found && folder) {
      EXPECT_EQ(found->native(), *folder);
    } else if (!found) {
      EXPECT_EQ(found.error(), "dossier de l'utilisateur introuvable");
    }
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", saved ? saved->c_str() : nullptr);

  const InstallPaths paths =
      install_paths(std::filesystem::path(L"C:\\Users\\marie\\AppData\\Local"), platform_.file_names());
  EXPECT_EQ(paths.folder.native(), L"C:\\Users\\marie\\AppData\\Local\\Kestrova");
  EXPECT_EQ(paths.program.native(), L"C:\\Users\\marie\\AppData\\Local\\Kestrova\\kestrova-core.exe");
  EXPECT_EQ(paths.manifest.native(), L"C:\\Users\\marie\\AppData\\Local\\Kestrova\\com.kestrova.core.json");
  EXPECT_EQ(paths.icon.native(), L"C:\\Users\\marie\\AppData\\Local\\Kestrova\\kestrova.ico");
  EXPECT_EQ(paths.old_program.native(),
            L"C:\\Users\\marie\\AppData\\Local\\Kestrova\\kestrova-core.ancien.exe");
  EXPECT_EQ(paths.display_icon, paths.icon);
  // A separator already there is not doubled.
  EXPECT_EQ(install_paths(std::filesystem::path(L"D:\\"), platform_.file_names()).folder.native(),
            L"D:\\Kestrova");
}

TEST_F(WindowsSetupFiles, APathThatIsNoValidUtf16IsWrittenWithAReplacementCharacter) {
  const std::filesystem::path path(std::wstring(L"C:\\Users\\") + wchar_t(0xDBFF) + L"x\\Kestrova");
  EXPECT_EQ(path_text(path), "C:\\Users\\\xEF\xBF\xBDx\\Kestrova");
  EXPECT_EQ(path_text(std::filesystem::path(L"C:\\Users\\Zo\u00eb\\\U0001F600")),
            "C:\\Users\\Zo\xC3\xAB\\\xF0\x9F\x98\x80");
}

TEST_F(WindowsSetupFiles, FoldersAreMadeWithTheirParentsAndAFileInTheWayIsAFailure) {
  const std::filesystem::path folder = at("a") / "b" / "c";
  ASSERT_TRUE(platform_.create_folders(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(platform_.create_folders(folder));  // already there

  write(at("fichier"), "x");
  const Result<void> made = platform_.create_folders(at("fichier"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().ends_with("(os error 183)")) << made.error();
  const Result<void> below = platform_.create_folders(at("fichier") / "dessous");
  EXPECT_FALSE(below);
}

TEST_F(WindowsSetupFiles, FilesAreWrittenReplacedRenamedAndDeleted) {
  ASSERT_TRUE(platform_.write_file(at("f"), std::string("long contenu\r\n\0fin", 19)));
  EXPECT_EQ(read_file(at("f")), std::string("long contenu\r\n\0fin", 19));
  ASSERT_TRUE(platform_.write_file(at("f"), "court"));
  EXPECT_EQ(read_file(at("f")), "court");
  EXPECT_TRUE(platform_.exists(at("f")));
  EXPECT_FALSE(platform_.exists(at("g")));

  write(at("g"), "ancien");
  ASSERT_TRUE(platform_.rename_replacing(at("f"), at("g")));
  EXPECT_EQ(read_file(at("g")), "court");
  EXPECT_FALSE(platform_.exists(at("f")));

  ASSERT_TRUE(platform_.copy_program(at("g"), at("h")));
  write(at("g"), "nouveau");
  ASSERT_TRUE(platform_.copy_program(at("g"), at("h")));  // over an existing file
  EXPECT_EQ(read_file(at("h")), "nouveau");

  ASSERT_TRUE(platform_.delete_file(at("h")));
  const Result<void> again = platform_.delete_file(at("h"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().ends_with("(os error 2)")) << again.error();
  EXPECT_FALSE(platform_.rename_replacing(at("h"), at("i")));
  EXPECT_FALSE(platform_.write_file(at("absent") / "f", "x"));
}

TEST_F(WindowsSetupFiles, TheSameFileIsRecognisedUnderAnotherSpelling) {
  write(at("programme.exe"), "x");
  std::filesystem::create_directory(at("a"));
  const std::optional<std::filesystem::path> direct = platform_.canonical(at("programme.exe"));
  const std::optional<std::filesystem::path> through_folder = platform_.canonical(at("a\\..\\programme.exe"));
  ASSERT_TRUE(direct && through_folder);
  EXPECT_EQ(*direct, *through_folder);
  write(at("autre.exe"), "x");
  EXPECT_NE(*direct, *platform_.canonical(at("autre.exe")));
  EXPECT_FALSE(platform_.canonical(at("absent.exe")));
}

TEST_F(WindowsSetupFiles, FolderEntriesTreesAndEmptyFolders) {
  std::filesystem::create_directories(at("install") / "cache" / "profond");
  write(at("install") / "cache" / "profond" / "f", "x");
  write(at("install") / "kestrova-core.exe", "x");
  const Result<std::optional<std::vector<FolderEntry>>> entries = platform_.list_folder(at("install"));
  ASSERT_TRUE(entries && *entries);
  std::vector<std::pair<std::wstring, bool>> seen;
  for (const FolderEntry& entry : **entries) seen.emplace_back(entry.path.native(), entry.is_folder);
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, bool>>{
                      {(at("install") / "cache").native(), true},
                      {(at("install") / "kestrova-core.exe").native(), false}}));
  const Result<std::optional<std::vector<FolderEntry>>> absent = platform_.list_folder(at("absent"));
  EXPECT_TRUE(absent && !*absent);

  EXPECT_EQ(platform_.remove_empty_folder(at("install")), Removal::kRefused);
  ASSERT_TRUE(platform_.remove_tree(at("install") / "cache").empty());
  EXPECT_FALSE(std::filesystem::exists(at("install") / "cache"));
  ASSERT_TRUE(platform_.delete_file(at("install") / "kestrova-core.exe"));
  EXPECT_EQ(platform_.remove_empty_folder(at("install")), Removal::kRemoved);
  EXPECT_EQ(platform_.remove_empty_folder(at("install")), Removal::kAbsent);
  EXPECT_EQ(platform_.remove_empty_folder(at("absent") / "dessous"), Removal::kAbsent);
}

// What a tree keeps is named itself, each on its own: a file held open, not the folders that still hold it.
// A file deleted while another program keeps it open with leave to delete stays until that program lets it
// go: nothing inside is refused, and the folder that still holds it is named.
TEST_F(WindowsSetupFiles, RemovingATreeNamesWhatItKeeps) {
  const std::filesystem::path tree = at("arbre");
  std::filesystem::create_directories(tree / "a" / "b");
  std::filesystem::create_directories(tree / "c");
  for (const char* file : {"a\\b\\tenu", "a\\libre", "aussi-tenu", "c\\partagé"}) write(tree / file, "x");
  std::vector<HANDLE> held;
  for (const auto& [file, sharing] :
       {std::pair{"a\\b\\tenu", FILE_SHARE_READ}, std::pair{"aussi-tenu", FILE_SHARE_READ},
        std::pair{"c\\partagé", FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    held.push_back(
        CreateFileW((tree / file).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
  }
  std::vector<RemovalRefusal> left = platform_.remove_tree(tree);
  for (const HANDLE handle : held) CloseHandle(handle);
  std::ranges::sort(left, {}, [](const RemovalRefusal& refusal) { return refusal.path.native(); });
  const std::string sharing = windows_error_text(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(left, (std::vector<RemovalRefusal>{{tree / "a\\b\\tenu", sharing},
                                               {tree / "aussi-tenu", sharing},
                                               {tree / "c", windows_error_text(ERROR_DIR_NOT_EMPTY)}}));
  EXPECT_FALSE(std::filesystem::exists(tree / "a" / "libre"));
  EXPECT_TRUE(platform_.remove_tree(tree).empty());
  EXPECT_FALSE(std::filesystem::exists(tree));
}

// A folder another process holds open stays for as long as that process likes; one this process works in
// goes, this process moving out of it first.
TEST_F(WindowsSetupFiles, AFolderHeldByAnotherProcessIsTold) {
  std::filesystem::create_directories(at("tenu"));
  std::filesystem::create_directories(at("courant"));
  {
    const HANDLE held = CreateFileW(at("tenu").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform_.remove_empty_folder(at("tenu")), Removal::kHeld);
    CloseHandle(held);
  }
  EXPECT_EQ(platform_.remove_empty_folder(at("tenu")), Removal::kRemoved);

  wchar_t saved[MAX_PATH + 1];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(at("courant").c_str()));
  EXPECT_EQ(platform_.remove_empty_folder(at("courant")), Removal::kRemoved);
  EXPECT_FALSE(std::filesystem::exists(at("courant")));
  wchar_t now[MAX_PATH + 1];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, now), 0u);
  wchar_t system[MAX_PATH + 1];
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
  EXPECT_EQ(CompareStringOrdinal(now, -1, system, -1, TRUE), CSTR_EQUAL) << utf8_from_wide_lossy(now);
  SetCurrentDirectoryW(saved);
}

// Only a handle that refuses deletion to others holds a file: not one that shares it, as the system's own
// handle on a running program does.
TEST_F(WindowsSetupFiles, AFileIsHeldOnlyByAHandleThatRefusesItsDeletion) {
  write(at("lu.exe"), "x");
  EXPECT_FALSE(platform_.held_by_another(at("lu.exe")));
  EXPECT_FALSE(platform_.held_by_another(at("absent.exe")));
  for (const DWORD sharing : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    const HANDLE held =
        CreateFileW(at("lu.exe").c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform_.held_by_another(at("lu.exe")), (sharing & FILE_SHARE_DELETE) == 0) << sharing;
    CloseHandle(held);
  }
}

// A program started from the folder, as a browser starts its host, runs from it, whatever the letter case
// of the path it was started by; from another folder, not.
TEST_F(WindowsSetupFiles, AProgramRunningFromTheFolderIsSeen) {
  std::filesystem::create_directories(at("Kestrova"));
  wchar_t system[MAX_PATH + 1];
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
  const std::filesystem::path program = at("Kestrova") / "attente.exe";
  // The system's shell waiting at a prompt: a program that ends as soon as it is told to, and touches no
  // network (a network wait ended from outside stalls other programs under Wine).
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(), program.c_str(), TRUE));
  EXPECT_FALSE(platform_.program_runs_elsewhere(at("Kestrova")));
  const std::filesystem::path started = at("kestrova") / "attente.exe";
  std::wstring command_line = L"\"" + started.native() + L"\" /d /c pause";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(started.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process));
  // Started by another spelling, as from a manifest written under another spelling of LOCALAPPDATA.
  EXPECT_TRUE(platform_.program_runs_elsewhere(at("Kestrova")));
  EXPECT_TRUE(platform_.program_runs_elsewhere(at("KESTROVA")));
  EXPECT_FALSE(platform_.program_runs_elsewhere(at("Kestr")));
  EXPECT_FALSE(platform_.program_runs_elsewhere(at("Kestrova") / "dessous"));
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, 10'000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_FALSE(platform_.program_runs_elsewhere(at("Kestrova")));
}

TEST_F(WindowsSetupFiles, AFileInTheFoldersPlaceIsNeitherListedNorRemoved) {
  write(at("Kestrova"), "un fichier");
  const Result<std::optional<std::vector<FolderEntry>>> listed = platform_.list_folder(at("Kestrova"));
  EXPECT_TRUE(listed && !*listed);
  EXPECT_EQ(platform_.remove_empty_folder(at("Kestrova")), Removal::kAbsent);
  EXPECT_EQ(read_file(at("Kestrova")), "un fichier");
}

// Only a file may be set aside under a name of the installer's: a folder there is the user's.
TEST_F(WindowsSetupFiles, AFileIsNoFolder) {
  write(at("kestrova.ico"), "x");
  std::filesystem::create_directories(at("kestrova-core.exe"));
  EXPECT_TRUE(platform_.is_file(at("kestrova.ico")));
  EXPECT_FALSE(platform_.is_file(at("kestrova-core.exe")));
  EXPECT_FALSE(platform_.is_file(at("absent")));
  EXPECT_FALSE(platform_.is_file(at("kestrova.ico") / "dessous"));
}

// The shell starts where it holds nothing it removes, in a folder that exists.
TEST_F(WindowsSetupFiles, TheShellStartsInTheTemporaryFolderOnlyWhenItCan) {
  std::filesystem::create_directories(at("Temp"));
  std::filesystem::create_directories(at("Local") / "Kestrova" / "Temp");
  write(at("fichier"), "x");
  const std::wstring system = L"C:\\windows\\system32";
  const std::filesystem::path too_long = at(std::string(250, 't'));
  CreateDirectoryW((L"\\\\?\\" + too_long.native()).c_str(), nullptr);
  const struct {
    const char* name;
    std::optional<std::filesystem::path> temp;
    std::optional<std::filesystem::path> removed;
    std::wstring start;
  } cases[] = {
      {"a usable folder", at("Temp"), at("Local") / "Kestrova", at("Temp").native()},
      {"with its separator", at("Temp") / "", at("Local") / "Kestrova", at("Temp").native()},
      {"none", std::nullopt, std::nullopt, system},
      {"missing", at("absent"), std::nullopt, system},
      {"a file", at("fichier"), std::nullopt, system},
      {"too long to start in", too_long, std::nullopt, system},
      {"the folder removed", at("Local") / "Kestrova", at("Local") / "Kestrova", system},
      {"inside it", at("Local") / "Kestrova" / "Temp", at("Local") / "Kestrova", system},
      {"its name in other letters", at("Local") / "KESTROVA", at("Local") / "Kestrova", system},
      {"beside it", at("Local"), at("Local") / "Kestrova", at("Local").native()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_start_folder(c.temp, c.removed, system), c.start) << c.name;
  }
}

TEST_F(WindowsSetupFiles, TheTemporaryFolderAndTheRunningProgramAreReal) {
  const std::optional<std::filesystem::path> temp = platform_.temp_folder();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(std::filesystem::is_directory(*temp)) << temp->string();
  const Result<std::filesystem::path> running = platform_.running_program();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->filename(), "windows_setup_test.exe");
  EXPECT_EQ(platform_.process_id(), GetCurrentProcessId());
}

}  // namespace
}  // namespace kr
