// The program as its own installer and uninstaller on Windows (Wine's, under test), run as a user runs it:
// a separate process with its own LOCALAPPDATA and temporary folder. What it leaves is read back with the
// system's own calls: files byte for byte, every registry value with its type, the credential store; the
// message box is found on the screen (an X server of the test's own), read and closed as a user would.
//
// Every test here works on the same registry keys and credentials, so they run one at a time.
#include "../message_lines.hpp"
#include "allow_list.hpp"
#include "installer/icon.hpp"
#include "installer/setup_data.hpp"
#include "platform/windows/user_registry.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_errors.hpp"
#include "platform/windows/windows_setup_platform.hpp"
#include "scratch_folder.hpp"
#include "setup_run.hpp"
#include "stored_value.hpp"
#include "vault.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <sddl.h>
#include <wincred.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::EnvironmentChanges;
using test::named_lines;
using test::run_setup;
using test::SetupOutcome;

constexpr const wchar_t* kHostKeys[] = {
    L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrova.core",
    L"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.kestrova.core",
    L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.kestrova.core",
    L"Software\\Chromium\\NativeMessagingHosts\\com.kestrova.core",
};
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
constexpr const wchar_t* kRunOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char* kProviders[] = {"gemini", "openai", "anthropic", "mistral"};

std::wstring wide(std::string_view text) {
  return *wide_from_utf8(text);
}

std::string narrow(std::wstring_view text) {
  return utf8_from_wide_lossy(text);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program under test, as Wine names the file built on the Linux side.
std::filesystem::path core_program() {
  std::wstring path = L"Z:" + wide(KR_CORE_PROGRAM);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// UTF-16 little-endian with its terminating NUL, as a REG_SZ value holds a text.
std::string reg_sz(std::string_view text) {
  const std::wstring units = wide(text);
  return std::string(reinterpret_cast<const char*>(units.c_str()), (units.size() + 1) * sizeof(wchar_t));
}

bool key_exists(const wchar_t* key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

DWORD value_count(const wchar_t* key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(handle);
  return values;
}

std::wstring credential_target(std::string_view provider) {
  return wide("cle-ia:" + std::string(provider) + ".Kestrova");
}

bool credential_exists(std::string_view provider) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(credential_target(provider).c_str(), CRED_TYPE_GENERIC, 0, &credential)) return false;
  CredFree(credential);
  return true;
}

// The RunOnce values that uninstalls left for the next sign-in, by name, with their commands.
std::vector<std::pair<std::wstring, std::wstring>> sign_in_commands() {
  std::vector<std::pair<std::wstring, std::wstring>> found;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = 256;
    wchar_t data[4096] = {};
    DWORD data_size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (RegEnumValueW(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS) {
      break;
    }
    if (std::wstring_view(name).starts_with(L"kestrova-a-supprimer-") && type == REG_SZ) {
      found.emplace_back(name, data);
    }
  }
  RegCloseKey(key);
  return found;
}

// Runs what the uninstalls left for the next sign-in as Windows does then: each value taken off the key,
// then its command run, here waited for.
void sign_in() {
  for (auto& [name, command] : sign_in_commands()) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, name.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &process))
        << narrow(command);
    WaitForSingleObject(process.hProcess, 60'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// Waits until no handle keeps the file or folder from being deleted: a process that worked in a folder lets
// it go a moment after its end.
bool let_go_within(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const HANDLE probe =
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The program started as a browser starts its host, in the program's own folder, running until its input
// ends.
class RunningHost {
 public:
  explicit RunningHost(const std::filesystem::path& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE input = nullptr;
    if (!CreatePipe(&input, &input_, &inheritable, 0)) return;
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    const HANDLE output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr);
    std::wstring command_line =
        L"\"" + program.native() + L"\" chrome-extension://" + wide(allowed_extension_ids().front()) + L"/";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, program.parent_path().c_str(), &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
    }
    CloseHandle(input);
    CloseHandle(output);
  }
  ~RunningHost() { end(); }
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;

  // Still running a moment after it started: it waits for the browser's messages.
  bool running() const { return process_ != nullptr && WaitForSingleObject(process_, 1'000) == WAIT_TIMEOUT; }
  // Ends its input, as a closing browser does, and waits for its end.
  void end() {
    if (input_ != nullptr) CloseHandle(input_);
    input_ = nullptr;
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 30'000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE process_ = nullptr;
};

// Denies rights on a registry key of the current user for as long as it lives, then puts its access rules
// back. Wine keeps such rules in memory only.
class KeyDenial {
 public:
  KeyDenial(const wchar_t* key, const wchar_t* rules) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, READ_CONTROL | WRITE_DAC, &key_) != ERROR_SUCCESS) return;
    DWORD size = 0;
    RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr, &size);
    saved_.resize(size);
    if (RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) return;
    PSECURITY_DESCRIPTOR denying = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1, &denying, nullptr))
      return;
    applied_ = RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, denying) == ERROR_SUCCESS;
    LocalFree(denying);
  }
  ~KeyDenial() {
    if (applied_) RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data());
    if (key_ != nullptr) RegCloseKey(key_);
  }
  KeyDenial(const KeyDenial&) = delete;
  KeyDenial& operator=(const KeyDenial&) = delete;
  bool applied() const { return applied_; }

 private:
  HKEY key_ = nullptr;
  std::vector<BYTE> saved_;
  bool applied_ = false;
};

class WindowsInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(local_);
    std::filesystem::create_directory(temp_);
    clean();
  }
  void TearDown() override { clean(); }

  static void clean() {
    for (const wchar_t* key : kHostKeys) RegDeleteTreeW(HKEY_CURRENT_USER, key);
    RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    for (const auto& [name, command] : sign_in_commands()) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, name.c_str());
    }
    for (const char* provider : kProviders)
      CredDeleteW(credential_target(provider).c_str(), CRED_TYPE_GENERIC, 0);
  }

  // Runs the program with LOCALAPPDATA, TEMP and TMP in the scratch folder and the `changes` to the
  // environment; a message box is read and closed when `answer` is set, and is a failure otherwise.
  SetupOutcome run(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                   const EnvironmentChanges& changes = {}, bool answer = false,
                   const test::SetupStart& how = {}) {
    EnvironmentChanges all = {
        {L"LOCALAPPDATA", local_.native()}, {L"TEMP", temp_.native()}, {L"TMP", temp_.native()}};
    all.insert(all.end(), changes.begin(), changes.end());
    const SetupOutcome outcome = run_setup(program, args, all, how);
    EXPECT_TRUE(outcome.started) << "cannot start " << narrow(program.native());
    EXPECT_FALSE(outcome.timed_out) << "the run did not end";
    if (answer) {
      EXPECT_TRUE(outcome.box_text) << "no message box came up";
    } else {
      EXPECT_FALSE(outcome.box_text) << "a message box came up: " << *outcome.box_text;
    }
    return outcome;
  }

  SetupOutcome install_quietly() { return run(core_program(), {L"--quiet"}); }

  // Starts the installed program with `arguments` in the scratch folder's environment and leaves it running;
  // the caller waits for it and closes its process handle.
  PROCESS_INFORMATION start_installed(const std::wstring& arguments) {
    std::wstring env = test::environment_block(
        {{L"LOCALAPPDATA", local_.native()}, {L"TEMP", temp_.native()}, {L"TMP", temp_.native()}});
    std::wstring command_line = L"\"" + installed().native() + L"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    EXPECT_TRUE(CreateProcessW(installed().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &startup, &started));
    if (started.hThread != nullptr) CloseHandle(started.hThread);
    return started;
  }

  std::filesystem::path folder() const { return local_ / "Kestrova"; }
  std::filesystem::path installed() const { return folder() / "kestrova-core.exe"; }
  std::filesystem::path old_program() const { return folder() / "kestrova-core.ancien.exe"; }
  std::filesystem::path manifest() const { return folder() / "com.kestrova.core.json"; }
  std::filesystem::path icon() const { return folder() / "kestrova.ico"; }

  // Waits for the removal after exit, which starts about three seconds after the shell.
  static bool gone_within(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The entry in the list of installed programs, the program it runs and the icon it shows are there for a
  // rerun.
  void expect_rerun_possible() const {
    EXPECT_TRUE(key_exists(kUninstallKey));
    EXPECT_EQ(read_file(installed()), read_file(core_program()));
    EXPECT_EQ(test::stored_value(kUninstallKey, L"DisplayIcon"),
              (test::StoredValue{REG_SZ, reg_sz(narrow(icon().native()))}));
    EXPECT_EQ(read_file(icon()), build_icon_file());
  }
  void expect_all_gone() const {
    for (const wchar_t* key : kHostKeys) EXPECT_FALSE(key_exists(key)) << narrow(key);
    EXPECT_FALSE(key_exists(kUninstallKey));
    EXPECT_TRUE(gone_within(folder(), 20s));
    for (const std::filesystem::path& file : set_aside_files()) EXPECT_TRUE(gone_within(file, 20s));
  }

  std::vector<std::filesystem::path> set_aside_files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
      if (entry.path().filename().string().starts_with("kestrova-a-supprimer-"))
        found.push_back(entry.path());
    }
    return found;
  }

  void store_keys(const std::vector<const char*>& providers = {std::begin(kProviders),
                                                               std::end(kProviders)}) {
    const SecretStoreHandle vault = build_secret_store();
    for (const char* provider : providers)
      ASSERT_TRUE(vault.store->set(provider, std::string("clé ") + provider));
  }

  test::ScratchFolder scratch_{"kestrova-installer"};
  const std::filesystem::path local_ = scratch_.path() / "Local";
  const std::filesystem::path temp_ = scratch_.path() / "Temp";
};

TEST_F(WindowsInstaller, InstallWritesTheProgramTheManifestTheIconAndTheRegistry) {
  const SetupOutcome outcome = install_quietly();
  EXPECT_EQ(outcome.exit_code, 0u);

  EXPECT_EQ(read_file(installed()), read_file(core_program()));
  EXPECT_FALSE(std::filesystem::exists(old_program()));
  const std::string program = narrow(installed().native());
  std::string escaped;
  for (const char c : program) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string origins;
  for (const std::string& id : allowed_extension_ids())
    origins += (origins.empty() ? "\n    \"" : ",\n    \"") + ("chrome-extension://" + id + "/\"");
  EXPECT_EQ(read_file(manifest()),
            "{\n  \"name\": \"com.kestrova.core\",\n  \"description\": \"Kestrova\",\n  \"path\": \"" +
                escaped + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [" + origins + "\n  ]\n}");
  EXPECT_EQ(read_file(icon()), build_icon_file());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 3);

  for (const wchar_t* key : kHostKeys) {
    EXPECT_EQ(test::stored_value(key, nullptr),
              (test::StoredValue{REG_SZ, reg_sz(narrow(manifest().native()))}))
        << narrow(key);
    EXPECT_EQ(value_count(key), 1u) << narrow(key);
  }
  const std::string quoted = "\"" + program + "\"";
  const struct {
    const wchar_t* name;
    test::StoredValue value;
  } entry[] = {
      {L"DisplayName", {REG_SZ, reg_sz("Kestrova")}},
      {L"DisplayVersion", {REG_SZ, reg_sz("4.0.0")}},
      {L"Publisher", {REG_SZ, reg_sz("Orvane")}},
      {L"DisplayIcon", {REG_SZ, reg_sz(narrow(icon().native()))}},
      {L"InstallLocation", {REG_SZ, reg_sz(narrow(folder().native()))}},
      {L"UninstallString", {REG_SZ, reg_sz(quoted + " --uninstall")}},
      {L"QuietUninstallString", {REG_SZ, reg_sz(quoted + " --uninstall --quiet")}},
      {L"URLInfoAbout", {REG_SZ, reg_sz("https://kestrova.app/")}},
      {L"HelpLink", {REG_SZ, reg_sz("https://kestrova.app/contact")}},
      {L"NoModify", {REG_DWORD, std::string("\1\0\0\0", 4)}},
      {L"NoRepair", {REG_DWORD, std::string("\1\0\0\0", 4)}},
  };
  for (const auto& [name, value] : entry)
    EXPECT_EQ(test::stored_value(kUninstallKey, name), value) << narrow(name);
  EXPECT_EQ(value_count(kUninstallKey), 11u);
}

TEST_F(WindowsInstaller, ASecondInstallKeepsTheReplacedProgram) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  write(installed(), "la version installée");
  write(old_program(), "une version plus ancienne");
  EXPECT_EQ(install_quietly().exit_code, 0u);
  EXPECT_EQ(read_file(old_program()), "la version installée");
  EXPECT_EQ(read_file(installed()), read_file(core_program()));
}

TEST_F(WindowsInstaller, TheInstalledProgramRewritesEverythingButItself) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  std::filesystem::remove(manifest());
  RegDeleteTreeW(HKEY_CURRENT_USER, kHostKeys[2]);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, L"NoRepair");

  EXPECT_EQ(run(installed(), {}, {}, /*answer=*/true).exit_code, 0u);
  EXPECT_FALSE(std::filesystem::exists(old_program()));
  EXPECT_TRUE(std::filesystem::exists(manifest()));
  EXPECT_TRUE(test::stored_value(kHostKeys[2], nullptr));
  EXPECT_EQ(test::stored_value(kUninstallKey, L"NoRepair"),
            (test::StoredValue{REG_DWORD, std::string("\1\0\0\0", 4)}));
}

TEST_F(WindowsInstaller, UninstallFromTheInstalledProgramRemovesEverything) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  ASSERT_EQ(install_quietly().exit_code, 0u);  // leaves an old program too
  store_keys();
  std::filesystem::create_directories(folder() / "cache" / "profond");
  write(folder() / "cache" / "profond" / "f", "x");

  EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
  for (const wchar_t* key : kHostKeys) EXPECT_FALSE(key_exists(key)) << narrow(key);
  EXPECT_FALSE(key_exists(kUninstallKey));
  for (const char* provider : kProviders) EXPECT_FALSE(credential_exists(provider)) << provider;
  // The running program's own file goes last, with the folder, once the process has ended; with no other
  // process running it, nothing waits for the next sign-in.
  EXPECT_TRUE(gone_within(folder(), 20s));
  const std::vector<std::filesystem::path> aside = set_aside_files();
  for (const std::filesystem::path& file : aside) EXPECT_TRUE(gone_within(file, 20s)) << file.string();
  EXPECT_TRUE(sign_in_commands().empty());
}

// Started with the install folder as its current folder (a shortcut's "Start in"), the uninstall still
// leaves no folder: the shell that removes it after exit starts elsewhere.
TEST_F(WindowsInstaller, AnUninstallStartedInTheInstallFolderStillRemovesIt) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  const SetupOutcome outcome = run(installed(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false,
                                   {.current_folder = folder(), .wait_for_shells = true});
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.shells, 1);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_TRUE(set_aside_files().empty());
}

// A "%" in the user's folders is no variable to the shell that removes what is left once the uninstall has
// ended: with LOCALAPPDATA and TEMP calling up OS, the folder named as their expansion keeps the user's file.
// Started in the install folder, the uninstall leaves the folder to the shell too.
// Known limit of this test: Wine's cmd expands a variable's value once more (Windows' cmd does not), so a
// folder named with a variable the shell's environment holds (%PATHEXT%, or cmd's own %DATE% and
// %ERRORLEVEL%) would still mislead the shell under Wine only; OS is not in that environment, and no test
// here relies on that second expansion.
TEST_F(WindowsInstaller, APercentSignInTheUsersFoldersIsNeverExpandedByTheShell) {
  wchar_t os[16] = {};
  ASSERT_EQ(std::wstring(os, GetEnvironmentVariableW(L"OS", os, 16)), L"Windows_NT");
  const std::filesystem::path local = scratch_.path() / "L%OS%L";
  const std::filesystem::path temp = scratch_.path() / "T%OS%T";
  const std::filesystem::path expansion = scratch_.path() / "LWindows_NTL" / "Kestrova";
  std::filesystem::create_directories(local);
  std::filesystem::create_directories(temp);
  std::filesystem::create_directories(expansion);
  std::filesystem::create_directories(scratch_.path() / "TWindows_NTT");
  write(expansion / "notes.txt", "à garder");
  ASSERT_EQ(read_file(expansion / "notes.txt"), "à garder");
  const EnvironmentChanges folders = {
      {L"LOCALAPPDATA", local.native()}, {L"TEMP", temp.native()}, {L"TMP", temp.native()}};
  ASSERT_EQ(run(core_program(), {L"--quiet"}, folders).exit_code, 0u);
  const std::filesystem::path folder = local / "Kestrova";

  const SetupOutcome outcome = run(folder / "kestrova-core.exe", {L"--uninstall", L"--quiet"}, folders,
                                   /*answer=*/false, {.current_folder = folder, .wait_for_shells = true});
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.shells, 1);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(temp));  // the program set aside there is gone
  EXPECT_EQ(read_file(expansion / "notes.txt"), "à garder");
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path() / "TWindows_NTT"));
}

// A caller that reads the uninstall's output sees it end with the uninstall, not with the shell it leaves
// waiting: the shell inherits none of the uninstall's handles.
TEST_F(WindowsInstaller, TheUninstallsOutputEndsWithItNotWithTheShell) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const SetupOutcome outcome =
      run(installed(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false, {.output = write_end});
  CloseHandle(write_end);
  char byte = 0;
  DWORD got = 0;
  const BOOL read = ReadFile(read_end, &byte, 1, &got, nullptr);  // returns once every writer is gone
  // The shell deletes only after a wait of about three seconds: what it is to delete is still there.
  const std::vector<std::filesystem::path> aside = set_aside_files();
  CloseHandle(read_end);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.shells, 1);
  EXPECT_FALSE(read);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(aside.size(), 1u);
  EXPECT_TRUE(gone_within(folder(), 20s));
  for (const std::filesystem::path& file : aside) EXPECT_TRUE(gone_within(file, 20s)) << file.string();
}

// A file where the install folder goes is the user's: the install refuses it, and the uninstall leaves it
// and hands nothing to the shell.
TEST_F(WindowsInstaller, AFileWhereTheInstallFolderGoesIsLeftByTheUninstall) {
  write(folder(), "un fichier");
  const SetupOutcome outcome =
      run(core_program(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false, {.wait_for_shells = true});
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.shells, 0);
  EXPECT_EQ(read_file(folder()), "un fichier");
}

TEST_F(WindowsInstaller, UninstallingWhatIsNotThereSucceeds) {
  EXPECT_EQ(run(core_program(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(WindowsInstaller, ArgumentsDecideTheModeOrAreRefusedBeforeAnythingIsTouched) {
  const struct {
    std::vector<std::wstring> args;
    DWORD exit_code;
    bool installed;
  } cases[] = {
      {{L"--quiet"}, 0, true},
      {{L"--install", L"--quiet"}, 0, true},
      {{L"--quiet", L"--install"}, 0, true},
      {{L"--quiet", L"--install", L"--quiet"}, 0, true},
      {{L"--uninstall", L"--quiet"}, 0, false},
      {{L"--quiet", L"--uninstall"}, 0, false},
      {{L"--Install", L"--quiet"}, 2, false},
      {{L"-install", L"--quiet"}, 2, false},
      {{L"--install", L"--install", L"--quiet"}, 2, false},
      {{L"--install", L"--uninstall", L"--quiet"}, 2, false},
      {{L"--UNINSTALL"}, 2, false},
      {{L"--Quiet"}, 2, false},
      {{L"-quiet"}, 2, false},
      {{L"--install", L"--uninstall"}, 2, false},
      {{L"--install", L"--install"}, 2, false},
      {{L"/install"}, 2, false},
  };
  for (const auto& [args, exit_code, now_installed] : cases) {
    std::wstring shown;
    for (const std::wstring& arg : args) shown += arg + L" ";
    SCOPED_TRACE(narrow(shown));
    // Installed before each run, so that a refused uninstall would show.
    ASSERT_EQ(install_quietly().exit_code, 0u);
    std::filesystem::remove(installed());
    const SetupOutcome outcome = run(core_program(), args);
    EXPECT_EQ(outcome.exit_code, exit_code);
    EXPECT_EQ(std::filesystem::exists(installed()), now_installed);
    EXPECT_EQ(key_exists(kUninstallKey), exit_code == 2 || now_installed);
  }
}

// With no uninstall entry to name the install, an uninstall without a usable LOCALAPPDATA removes nothing.
TEST_F(WindowsInstaller, AUserFolderThatIsNotAnAbsolutePathStopsBothModes) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  store_keys();
  RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  for (const std::optional<std::wstring>& value :
       {std::optional<std::wstring>(L"C:"), std::optional<std::wstring>(L"AppData\\Local"),
        std::optional<std::wstring>(L""), std::optional<std::wstring>()}) {
    SCOPED_TRACE(value ? narrow(*value) : "absent");
    for (const wchar_t* mode : {L"--install", L"--uninstall"}) {
      EXPECT_EQ(run(core_program(), {mode, L"--quiet"}, {{L"LOCALAPPDATA", value}}).exit_code, 1u);
    }
  }
  // Nothing was removed.
  EXPECT_TRUE(std::filesystem::exists(installed()));
  for (const wchar_t* key : kHostKeys) EXPECT_TRUE(key_exists(key));
  for (const char* provider : kProviders) EXPECT_TRUE(credential_exists(provider));
  const SetupOutcome shown =
      run(core_program(), {L"--uninstall"}, {{L"LOCALAPPDATA", L"C:"}}, /*answer=*/true);
  EXPECT_EQ(shown.exit_code, 1u);
  EXPECT_EQ(shown.box_text,
            "La désinstallation n'a pas pu commencer :\ndossier de l'utilisateur introuvable\n\n"
            "Rien n'a été retiré.");
  EXPECT_EQ(shown.icon, test::BoxIcon::kError);
}

constexpr std::string_view kInstallFailed = "L'installation n'a pas pu se terminer :\n";
constexpr std::string_view kInstallFailedEnd = "\n\nFerme ton navigateur, puis réessaie.";
constexpr std::string_view kUninstallIncomplete = "La désinstallation est faite, sauf ceci :\n";
constexpr std::string_view kUninstallIncompleteEnd =
    "\n\nFerme ton navigateur, puis relance la désinstallation.";

std::string install_failed(std::string_view failure) {
  return std::string(kInstallFailed) + std::string(failure) + std::string(kInstallFailedEnd);
}
std::string uninstall_incomplete(std::string_view failure) {
  return std::string(kUninstallIncomplete) + std::string(failure) + std::string(kUninstallIncompleteEnd);
}

// LOCALAPPDATA may lead elsewhere by the uninstall (HKCU\Volatile Environment changed since the install), or
// nowhere: the uninstall removes the install that the uninstall entry names, run from the installed program
// as from a copy elsewhere.
TEST_F(WindowsInstaller, TheUninstallRemovesTheInstallTheEntryNamesWhateverLocalAppDataSays) {
  const std::filesystem::path other = scratch_.path() / "Autre";
  std::filesystem::create_directories(other);
  const struct {
    const char* name;
    bool from_installed;
    std::optional<std::wstring> local;
  } cases[] = {
      {"the installed program, LOCALAPPDATA elsewhere", true, other.native()},
      {"the installed program, no LOCALAPPDATA", true, std::nullopt},
      {"a copy, LOCALAPPDATA elsewhere", false, other.native()},
      {"a copy, LOCALAPPDATA relative", false, L"AppData\\Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install_quietly().exit_code, 0u);
    store_keys();
    const SetupOutcome outcome =
        run(c.from_installed ? installed() : core_program(), {L"--uninstall", L"--quiet"},
            {{L"LOCALAPPDATA", c.local}}, /*answer=*/false, {.wait_for_shells = true});
    EXPECT_EQ(outcome.exit_code, 0u);
    expect_all_gone();
    for (const char* provider : kProviders) EXPECT_FALSE(credential_exists(provider)) << provider;
    EXPECT_TRUE(std::filesystem::is_empty(other));
  }
}

// The installed program that LOCALAPPDATA leads to removes its own install, whichever install the entry
// names; and an entry that names a folder other than an install folder, or a relative one, names no install:
// LOCALAPPDATA's goes instead.
TEST_F(WindowsInstaller, TheEntryIsFollowedOnlyToAnInstallFolderAndNotByTheInstalledProgram) {
  const std::filesystem::path second = scratch_.path() / "Second";
  std::filesystem::create_directories(second);

  ASSERT_EQ(install_quietly().exit_code, 0u);
  ASSERT_EQ(run(core_program(), {L"--quiet"}, {{L"LOCALAPPDATA", second.native()}}).exit_code, 0u);
  ASSERT_EQ(test::stored_value(kUninstallKey, L"InstallLocation"),
            (test::StoredValue{REG_SZ, reg_sz(narrow((second / "Kestrova").native()))}));
  EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false, {.wait_for_shells = true})
                .exit_code,
            0u);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(read_file(second / "Kestrova" / "kestrova-core.exe"), read_file(core_program()));

  // Started where a relative path would lead to the second install.
  for (const std::filesystem::path& location :
       {second / "Kestrova" / "Documents", std::filesystem::path("Kestrova")}) {
    SCOPED_TRACE(narrow(location.native()));
    ASSERT_EQ(install_quietly().exit_code, 0u);
    ASSERT_EQ(write_user_registry_value(narrow(kUninstallKey), "InstallLocation", path_text(location)),
              std::nullopt);
    EXPECT_EQ(
        run(core_program(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false, {.current_folder = second})
            .exit_code,
        0u);
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(read_file(second / "Kestrova" / "kestrova-core.exe"), read_file(core_program()));
  }
}

// A manifest that cannot be replaced (read-only for a user, held open by another program) stops a reinstall
// with the installed program as it was; once the manifest may be written, the install completes. Wine run by
// root writes a read-only file: held open, the manifest is refused to root too.
TEST_F(WindowsInstaller, AReinstallOverAManifestThatCannotBeWrittenKeepsTheInstalledProgram) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  write(installed(), "la version installée");
  const HANDLE held =
      CreateFileW(manifest().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const SetupOutcome outcome = run(core_program(), {}, {}, /*answer=*/true);
  CloseHandle(held);
  EXPECT_EQ(outcome.exit_code, 1u);
  // Closing the browser would not help: the file is named, and the advice is to free it.
  EXPECT_EQ(
      outcome.box_text,
      std::string(kInstallFailed) + "manifeste " + narrow(manifest().native()) + " : " +
          windows_error_text(ERROR_SHARING_VIOLATION) +
          "\n\nFais en sorte que ce fichier puisse être modifié (ferme le programme qui l'a ouvert), puis "
          "réessaie.");
  EXPECT_EQ(read_file(installed()), "la version installée");
  EXPECT_FALSE(std::filesystem::exists(old_program()));

  EXPECT_EQ(install_quietly().exit_code, 0u);
  EXPECT_EQ(read_file(installed()), read_file(core_program()));
}

TEST_F(WindowsInstaller, SuccessIsToldWithTheInformationIcon) {
  const SetupOutcome installed_now = run(core_program(), {}, {}, /*answer=*/true);
  EXPECT_EQ(installed_now.exit_code, 0u);
  EXPECT_EQ(installed_now.box_text,
            "Kestrova est installé.\n\nRetourne dans l'extension et clique sur « Vérifier l'installation ».\n"
            "Si rien ne change, ferme toutes les fenêtres de ton navigateur, puis rouvre-le.");
  EXPECT_EQ(installed_now.icon, test::BoxIcon::kInformation);
  const SetupOutcome removed = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true);
  EXPECT_EQ(removed.exit_code, 0u);
  EXPECT_EQ(
      removed.box_text,
      "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du coffre de Windows.\n\n"
      "Pour finir, retire aussi l'extension de ton navigateur.");
  EXPECT_EQ(removed.icon, test::BoxIcon::kInformation);
}

// The box is shown from a process detached from its console, which a double-click would otherwise leave
// open behind it.
TEST_F(WindowsInstaller, TheBoxComesUpOnceTheConsoleIsLeft) {
  DWORD self = 0;
  if (GetConsoleProcessList(&self, 1) == 0) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }
  const SetupOutcome outcome = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.on_console_with_box, false);
}

TEST_F(WindowsInstaller, AFileWhereTheInstallFolderGoesStopsTheInstall) {
  write(folder(), "un fichier");
  const SetupOutcome outcome = run(core_program(), {}, {}, /*answer=*/true);
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_EQ(outcome.box_text,
            install_failed("dossier d'installation : " + windows_error_text(ERROR_ALREADY_EXISTS)));
  EXPECT_EQ(outcome.icon, test::BoxIcon::kError);
  EXPECT_EQ(read_file(folder()), "un fichier");
  EXPECT_FALSE(key_exists(kHostKeys[0]));
  EXPECT_FALSE(key_exists(kUninstallKey));
}

TEST_F(WindowsInstaller, AnOldProgramThatCannotBeReplacedKeepsTheInstalledOne) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  write(installed(), "la version installée");
  // A folder that is not empty can be neither deleted as a file nor replaced by a rename.
  std::filesystem::create_directories(old_program() / "dedans");
  const SetupOutcome outcome = run(core_program(), {}, {}, /*answer=*/true);
  EXPECT_EQ(outcome.exit_code, 1u);
  ASSERT_TRUE(outcome.box_text);
  EXPECT_TRUE(outcome.box_text->starts_with(std::string(kInstallFailed) + "ancienne version : "))
      << *outcome.box_text;
  EXPECT_TRUE(outcome.box_text->ends_with(")" + std::string(kInstallFailedEnd))) << *outcome.box_text;
  EXPECT_EQ(read_file(installed()), "la version installée");
}

TEST_F(WindowsInstaller, AManifestThatCannotBeWrittenKeepsTheCopiedProgram) {
  std::filesystem::create_directories(manifest());  // a folder stands where the file goes
  const SetupOutcome outcome = run(core_program(), {}, {}, /*answer=*/true);
  EXPECT_EQ(outcome.exit_code, 1u);
  ASSERT_TRUE(outcome.box_text);
  EXPECT_TRUE(outcome.box_text->starts_with(std::string(kInstallFailed) + "manifeste " +
                                            narrow(manifest().native()) + " : "))
      << *outcome.box_text;
  EXPECT_EQ(read_file(installed()), read_file(core_program()));
  EXPECT_FALSE(key_exists(kHostKeys[0]));
}

TEST_F(WindowsInstaller, ARefusedRegistryWriteStopsTheInstallThereAndKeepsTheFiles) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  RegDeleteTreeW(HKEY_CURRENT_USER, kHostKeys[3]);
  RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  std::filesystem::remove(installed());
  std::filesystem::remove(icon());
  {
    // Edge's key, third of the four, may no longer be written.
    const KeyDenial denial(kHostKeys[2], L"D:P(D;;0x10006;;;WD)(A;OICI;KA;;;WD)");
    ASSERT_TRUE(denial.applied());
    const SetupOutcome outcome = run(core_program(), {}, {}, /*answer=*/true);
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.box_text, install_failed("registre : écriture refusée"));
  }
  EXPECT_EQ(read_file(installed()), read_file(core_program()));
  EXPECT_TRUE(std::filesystem::exists(manifest()));
  EXPECT_EQ(read_file(icon()), build_icon_file());
  EXPECT_FALSE(key_exists(kHostKeys[3]));
  EXPECT_FALSE(key_exists(kUninstallKey));
  // Once the key may be written again, installing again completes.
  EXPECT_EQ(install_quietly().exit_code, 0u);
  EXPECT_TRUE(key_exists(kUninstallKey));
}

// A key the user may not delete is named with the system's reason, and the rest of the uninstall runs; the
// uninstall entry and the program stay, so that it can be run again from the list of installed programs
// once the key may go.
TEST_F(WindowsInstaller, AKeyThatCannotBeErasedIsNamedAndTheEntryAndProgramStay) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  store_keys();
  SetupOutcome outcome;
  {
    const KeyDenial denial(kHostKeys[1], L"D:P(D;;KA;;;WD)");
    ASSERT_TRUE(denial.applied());
    outcome = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true);
  }
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_EQ(outcome.box_text,
            uninstall_incomplete("registre : effacement de HKEY_CURRENT_USER\\" + narrow(kHostKeys[1]) +
                                 " : " + windows_error_text(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(outcome.icon, test::BoxIcon::kError);
  EXPECT_TRUE(key_exists(kHostKeys[1]));
  for (const wchar_t* key : {kHostKeys[0], kHostKeys[2], kHostKeys[3]}) EXPECT_FALSE(key_exists(key));
  for (const char* provider : kProviders) EXPECT_FALSE(credential_exists(provider)) << provider;
  EXPECT_FALSE(std::filesystem::exists(manifest()));
  expect_rerun_possible();

  EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
  expect_all_gone();
}

// A file held open without leave to delete can be neither deleted nor moved aside: named, with the
// uninstall entry, its icon and the program kept for a rerun; the shell is handed nothing. Two such files
// and two keys that cannot go are named each; a file held in a folder inside is named itself, not the
// folder that still holds it.
TEST_F(WindowsInstaller, FilesHeldOpenAndDeniedKeysAreEachNamedAndARerunFinishes) {
  const std::string sharing = " : " + windows_error_text(ERROR_SHARING_VIOLATION);
  const std::string denied = " : " + windows_error_text(ERROR_ACCESS_DENIED);
  const auto key_line = [&](const wchar_t* key) {
    return "registre : effacement de HKEY_CURRENT_USER\\" + narrow(key) + denied;
  };
  const struct {
    const char* name;
    std::vector<std::filesystem::path> held;
    std::vector<const wchar_t*> denied_keys;
    std::string failure;
  } cases[] = {
      {"a manifest", {manifest()}, {}, "effacement de " + narrow(manifest().native()) + sharing},
      {"two files and two keys",
       {manifest(), folder() / "notes.txt"},
       {kHostKeys[0], kHostKeys[3]},
       key_line(kHostKeys[0]) + "\n" + key_line(kHostKeys[3]) + "\neffacement de " +
           narrow(manifest().native()) + sharing + "\neffacement de " +
           narrow((folder() / "notes.txt").native()) + sharing},
      {"a file in a folder inside",
       {folder() / "cache" / "profond" / "tenu.txt"},
       {},
       "effacement de " + narrow((folder() / "cache" / "profond" / "tenu.txt").native()) + sharing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install_quietly().exit_code, 0u);
    std::vector<HANDLE> handles;
    for (const std::filesystem::path& file : c.held) {
      if (!std::filesystem::exists(file)) {
        std::filesystem::create_directories(file.parent_path());
        write(file, "du contenu");
      }
      handles.push_back(
          CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    SetupOutcome outcome;
    {
      std::vector<std::unique_ptr<KeyDenial>> denials;
      for (const wchar_t* key : c.denied_keys) {
        denials.push_back(std::make_unique<KeyDenial>(key, L"D:P(D;;KA;;;WD)"));
        ASSERT_TRUE(denials.back()->applied());
      }
      outcome = run(installed(), {L"--uninstall"}, {}, /*answer=*/true, {.wait_for_shells = true});
    }
    for (const HANDLE handle : handles) CloseHandle(handle);
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.shells, 0);
    // The folder's listing order decides the order of the files' lines.
    EXPECT_EQ(named_lines(outcome.box_text.value_or("")), named_lines(uninstall_incomplete(c.failure)));
    EXPECT_TRUE(outcome.box_text.value_or("").starts_with(kUninstallIncomplete));
    for (const std::filesystem::path& file : c.held) EXPECT_TRUE(std::filesystem::exists(file));
    expect_rerun_possible();
    EXPECT_TRUE(set_aside_files().empty());

    EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
    expect_all_gone();
  }
}

std::string removed_at_sign_in(const std::string& message, const std::vector<std::filesystem::path>& paths) {
  std::string note =
      "\n\nEncore utilisé, par ton navigateur par exemple ; Windows l'effacera à ta prochaine ouverture de "
      "session :";
  for (const std::filesystem::path& path : paths) note += "\n" + narrow(path.native());
  std::string text = message;
  text.insert(text.rfind("\n\n"), note);
  return text;
}

const std::string kUninstallDone =
    "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du coffre de Windows.\n\n"
    "Pour finir, retire aussi l'extension de ton navigateur.";

// The browser open while the user uninstalls: its host runs the installed program, which can then only be
// moved aside, and which the shell cannot delete after the uninstall while the host still runs; nor the
// folder the host works in. Both go at the next sign-in, and the message says so; nothing else stays, so
// the uninstall entry goes. Whether run from the list of installed programs or from a copy.
TEST_F(WindowsInstaller, WhatABrowsersHostStillRunsGoesAtTheNextSignIn) {
  for (const bool from_installed : {true, false}) {
    SCOPED_TRACE(from_installed ? "run from the installed program" : "run from a copy");
    ASSERT_EQ(install_quietly().exit_code, 0u);
    RunningHost host(installed());
    ASSERT_TRUE(host.running());
    const SetupOutcome outcome = run(from_installed ? installed() : core_program(), {L"--uninstall"}, {},
                                     /*answer=*/true, {.wait_for_shells = true});
    EXPECT_EQ(outcome.exit_code, 0u);
    const std::vector<std::filesystem::path> aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(outcome.box_text, removed_at_sign_in(kUninstallDone, {aside[0], folder()}));
    EXPECT_EQ(outcome.icon, test::BoxIcon::kInformation);
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    EXPECT_FALSE(key_exists(kUninstallKey));
    EXPECT_EQ(sign_in_commands().size(), 1u);
    host.end();
    EXPECT_EQ(read_file(aside[0]), read_file(core_program()));
    ASSERT_TRUE(let_go_within(folder(), 10s));
    sign_in();
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_TRUE(sign_in_commands().empty());
  }
}

// Where the running program cannot be moved aside (no usable temporary folder, another drive), the shell
// could not delete it while the host runs: it stays, named, and the uninstall entry with it; once the
// browser is closed, the same command finishes.
TEST_F(WindowsInstaller, TheInstalledProgramAHostRunsAndThatCannotBeMovedIsNamed) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  const std::wstring absent = (scratch_.path() / "absent").native();
  SetupOutcome outcome;
  {
    RunningHost host(installed());
    ASSERT_TRUE(host.running());
    outcome = run(installed(), {L"--uninstall"}, {{L"TEMP", absent}, {L"TMP", absent}}, /*answer=*/true,
                  {.wait_for_shells = true});
  }
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_TRUE(outcome.box_text.value_or("").starts_with(std::string(kUninstallIncomplete) + "effacement de " +
                                                        narrow(installed().native()) + " : "))
      << outcome.box_text.value_or("");
  EXPECT_EQ(outcome.shells, 0);
  expect_rerun_possible();
  EXPECT_TRUE(sign_in_commands().empty());

  ASSERT_TRUE(let_go_within(folder(), 10s));
  EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
  expect_all_gone();
}

// The installed program held by another program that shares reading but not deletion (a virus scanner):
// it can be neither deleted nor moved aside, now or after the uninstall. It is named with the system's
// reason, the uninstall entry stays with it, and nothing is left to the shell; once it is let go, the same
// command finishes. Whether run from the list of installed programs or from a copy in Downloads.
TEST_F(WindowsInstaller, AProgramAnotherProgramHoldsIsNamedAndTheEntryStays) {
  for (const bool from_installed : {true, false}) {
    SCOPED_TRACE(from_installed ? "run from the installed program" : "run from a copy");
    ASSERT_EQ(install_quietly().exit_code, 0u);
    const HANDLE held =
        CreateFileW(installed().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const SetupOutcome outcome = run(from_installed ? installed() : core_program(), {L"--uninstall"}, {},
                                     /*answer=*/true, {.wait_for_shells = true});
    CloseHandle(held);
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.box_text, uninstall_incomplete("effacement de " + narrow(installed().native()) + " : " +
                                                     windows_error_text(ERROR_SHARING_VIOLATION)));
    EXPECT_EQ(outcome.shells, 0);
    EXPECT_FALSE(std::filesystem::exists(manifest()));
    for (const wchar_t* key : kHostKeys) EXPECT_FALSE(key_exists(key)) << narrow(key);
    expect_rerun_possible();
    EXPECT_TRUE(set_aside_files().empty());

    EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
    expect_all_gone();
  }
}

// The install folder that another process holds (a handle left open on it, a program working in it) cannot
// go while it does, which may be long after the uninstall: it goes at the next sign-in, once empty, and the
// message says so. The rest goes, the uninstall entry too.
TEST_F(WindowsInstaller, AnInstallFolderAnotherProcessHoldsGoesAtTheNextSignIn) {
  wchar_t system[MAX_PATH + 1];
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
  for (const bool working_in_it : {false, true}) {
    SCOPED_TRACE(working_in_it ? "a program working in it" : "a handle open on it");
    ASSERT_EQ(install_quietly().exit_code, 0u);
    HANDLE held = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    if (working_in_it) {
      std::wstring command_line = L"\"" + std::wstring(system) + L"\\ping.exe\" -n 120 127.0.0.1";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, folder().c_str(), &startup, &process));
    } else {
      held = CreateFileW(folder().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    const SetupOutcome outcome =
        run(core_program(), {L"--uninstall"}, {}, /*answer=*/true, {.wait_for_shells = true});
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.box_text, removed_at_sign_in(kUninstallDone, {folder()}));
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    EXPECT_FALSE(key_exists(kUninstallKey));
    EXPECT_EQ(sign_in_commands().size(), 1u);
    if (working_in_it) {
      TerminateProcess(process.hProcess, 0);
      WaitForSingleObject(process.hProcess, 10'000);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    } else {
      CloseHandle(held);
    }
    ASSERT_TRUE(let_go_within(folder(), 10s));
    sign_in();
    EXPECT_FALSE(std::filesystem::exists(folder()));
  }
}

// What cannot be left to the next sign-in (the user's RunOnce key refuses the value) stays, named with the
// reason; the uninstall entry stays with it, and the same command finishes once it is let go.
TEST_F(WindowsInstaller, WhatCannotBeLeftToTheNextSignInIsNamed) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  HKEY run_once = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_READ, nullptr, &run_once, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(run_once);
  const HANDLE held = CreateFileW(folder().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SetupOutcome outcome;
  {
    const KeyDenial denial(kRunOnceKey, L"D:P(D;;0x10006;;;WD)(A;OICI;KA;;;WD)");
    ASSERT_TRUE(denial.applied());
    outcome = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true, {.wait_for_shells = true});
  }
  CloseHandle(held);
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_EQ(outcome.box_text, uninstall_incomplete("effacement de " + narrow(folder().native()) +
                                                   " : registre : écriture refusée"));
  EXPECT_EQ(outcome.shells, 0);
  EXPECT_TRUE(key_exists(kUninstallKey));
  EXPECT_TRUE(sign_in_commands().empty());

  ASSERT_TRUE(let_go_within(folder(), 10s));
  EXPECT_EQ(run(core_program(), {L"--uninstall", L"--quiet"}).exit_code, 0u);
  expect_all_gone();
}

const std::string kPercentRefused =
    "un « % » dans le chemin, que cmd.exe lirait comme une variable, empêche de l'effacer à la prochaine "
    "ouverture de session";

// A browser's host runs the installed program and its removal at the next sign-in cannot be written (the
// user's RunOnce key refuses it, a "%" cmd would read as a variable, a command longer than Windows runs from
// that key): nothing is moved. The program stays in place, named with the reason, with the uninstall entry
// and its icon; once the browser is closed, the same command finishes.
TEST_F(WindowsInstaller, AProgramAHostRunsStaysInPlaceWhenItsRemovalAtSignInCannotBeWritten) {
  const std::filesystem::path percent = scratch_.path() / "L%OS%L";
  const std::filesystem::path deep = scratch_.path() / std::string(100, 'p');
  const struct {
    const char* name;
    std::optional<std::filesystem::path> local;  // none: the test's own
    bool deny_run_once;
    std::string reason;
  } cases[] = {
      {"the RunOnce key refuses it", std::nullopt, true, "registre : écriture refusée"},
      {"a % in the folder", percent, false, kPercentRefused},
      {"a command too long", deep, false,
       "chemin trop long pour l'effacer à la prochaine ouverture de session"},
  };
  HKEY run_once = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_READ, nullptr, &run_once, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(run_once);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path local = c.local.value_or(local_);
    std::filesystem::create_directories(local);
    const EnvironmentChanges folders = {{L"LOCALAPPDATA", local.native()}};
    const std::filesystem::path program = local / "Kestrova" / "kestrova-core.exe";
    ASSERT_EQ(run(core_program(), {L"--quiet"}, folders).exit_code, 0u);
    SetupOutcome outcome;
    {
      RunningHost host(program);
      ASSERT_TRUE(host.running());
      std::optional<KeyDenial> denial;
      if (c.deny_run_once) {
        denial.emplace(kRunOnceKey, L"D:P(D;;0x10006;;;WD)(A;OICI;KA;;;WD)");
        ASSERT_TRUE(denial->applied());
      }
      outcome = run(program, {L"--uninstall"}, folders, /*answer=*/true, {.wait_for_shells = true});
    }
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.box_text,
              uninstall_incomplete("effacement de " + narrow(program.native()) + " : " + c.reason));
    EXPECT_EQ(outcome.shells, 0);
    EXPECT_EQ(read_file(program), read_file(core_program()));
    EXPECT_EQ(read_file(program.parent_path() / "kestrova.ico"), build_icon_file());
    EXPECT_TRUE(key_exists(kUninstallKey));
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_TRUE(sign_in_commands().empty());

    ASSERT_TRUE(let_go_within(program.parent_path(), 10s));
    EXPECT_EQ(run(program, {L"--uninstall", L"--quiet"}, folders, /*answer=*/false, {.wait_for_shells = true})
                  .exit_code,
              0u);
    EXPECT_FALSE(key_exists(kUninstallKey));
    EXPECT_TRUE(gone_within(program.parent_path(), 20s));
    EXPECT_TRUE(set_aside_files().empty());
  }
}

// With a "%" in the folders and no host, the install folder held by another process (a prompt working in
// it) cannot be left to the next sign-in: it alone is named with the reason. The program, moved aside before
// the folder turned out to be held, comes back, so the uninstall entry that stays runs it; nothing stays in
// the temporary folder. Once the folder is let go, the same command finishes.
TEST_F(WindowsInstaller, AHeldFolderTheSignInCannotTakeKeepsTheProgramAndTheEntry) {
  const std::filesystem::path local = scratch_.path() / "L%OS%L";
  const std::filesystem::path temp = scratch_.path() / "T%OS%T";
  std::filesystem::create_directories(local);
  std::filesystem::create_directories(temp);
  const EnvironmentChanges folders = {
      {L"LOCALAPPDATA", local.native()}, {L"TEMP", temp.native()}, {L"TMP", temp.native()}};
  ASSERT_EQ(run(core_program(), {L"--quiet"}, folders).exit_code, 0u);
  const std::filesystem::path folder = local / "Kestrova";
  const std::filesystem::path program = folder / "kestrova-core.exe";
  const HANDLE held = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const SetupOutcome outcome =
      run(program, {L"--uninstall"}, folders, /*answer=*/true, {.wait_for_shells = true});
  CloseHandle(held);
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_EQ(outcome.box_text,
            uninstall_incomplete("effacement de " + narrow(folder.native()) + " : " + kPercentRefused));
  EXPECT_EQ(read_file(program), read_file(core_program()));
  EXPECT_EQ(read_file(folder / "kestrova.ico"), build_icon_file());
  EXPECT_TRUE(key_exists(kUninstallKey));
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  EXPECT_TRUE(sign_in_commands().empty());

  ASSERT_TRUE(let_go_within(folder, 10s));
  EXPECT_EQ(run(program, {L"--uninstall", L"--quiet"}, folders, /*answer=*/false, {.wait_for_shells = true})
                .exit_code,
            0u);
  EXPECT_FALSE(key_exists(kUninstallKey));
  EXPECT_TRUE(gone_within(folder, 20s));
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

// The uninstall entry runs while anything stays: the icon held by another program (a scanner), or the
// entry's own key denied, keeps the entry with the program it runs and the icon it shows, whether the
// uninstall was started from the entry's program or from a copy; the same command then finishes.
TEST_F(WindowsInstaller, WhatStaysLastKeepsTheEntryWithItsProgramAndIcon) {
  const struct {
    const char* name;
    bool from_installed;
    bool hold_icon;
    std::string failure;
  } cases[] = {
      {"the icon held, from the entry", true, true,
       "effacement de " + narrow(icon().native()) + " : " + windows_error_text(ERROR_SHARING_VIOLATION)},
      {"the icon held, from a copy", false, true,
       "effacement de " + narrow(icon().native()) + " : " + windows_error_text(ERROR_SHARING_VIOLATION)},
      {"the entry's key denied, from the entry", true, false,
       "registre : effacement de HKEY_CURRENT_USER\\" + narrow(kUninstallKey) + " : " +
           windows_error_text(ERROR_ACCESS_DENIED)},
      {"the entry's key denied, from a copy", false, false,
       "registre : effacement de HKEY_CURRENT_USER\\" + narrow(kUninstallKey) + " : " +
           windows_error_text(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install_quietly().exit_code, 0u);
    SetupOutcome outcome;
    {
      HANDLE held = INVALID_HANDLE_VALUE;
      std::optional<KeyDenial> denial;
      if (c.hold_icon) {
        held = CreateFileW(icon().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
      } else {
        denial.emplace(kUninstallKey, L"D:P(D;;KA;;;WD)");
        ASSERT_TRUE(denial->applied());
      }
      outcome = run(c.from_installed ? installed() : core_program(), {L"--uninstall"}, {}, /*answer=*/true,
                    {.wait_for_shells = true});
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    }
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.box_text, uninstall_incomplete(c.failure));
    expect_rerun_possible();
    EXPECT_TRUE(set_aside_files().empty());

    EXPECT_EQ(run(installed(), {L"--uninstall", L"--quiet"}, {}, /*answer=*/false, {.wait_for_shells = true})
                  .exit_code,
              0u);
    expect_all_gone();
  }
}

// Another run of the installer that runs the installed program (a reinstall whose message is still up, an
// uninstall waiting for this one) is no browser's host: nothing is left to the next sign-in for it, and the
// message does not blame the browser.
TEST_F(WindowsInstaller, AnotherRunOfTheInstallerIsNoBrowsersHost) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  const PROCESS_INFORMATION other = start_installed(L"");
  ASSERT_NE(other.hProcess, nullptr);
  // Its message up: it has run, and still runs the installed program.
  HWND box = nullptr;
  for (int attempt = 0; attempt < 600 && box == nullptr; ++attempt) {
    test::setup_run_detail::BoxSearch search{other.dwProcessId};
    EnumWindows(test::setup_run_detail::find_box, reinterpret_cast<LPARAM>(&search));
    box = search.found;
    if (box == nullptr) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(box, nullptr);

  const SetupOutcome outcome = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true);
  SetupOutcome closed;
  test::setup_run_detail::answer_box(box, closed);
  WaitForSingleObject(other.hProcess, 30'000);
  CloseHandle(other.hProcess);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.box_text, kUninstallDone);
  EXPECT_TRUE(sign_in_commands().empty());
  EXPECT_FALSE(key_exists(kUninstallKey));
}

// An uninstall started from the list of installed programs while another run holds the setup lock waits
// for it, running the installed program all along: it is no browser's host to the run before it.
TEST_F(WindowsInstaller, AnUninstallWaitingForTheRunBeforeItIsNoBrowsersHost) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  const HANDLE lock = CreateMutexW(nullptr, TRUE, L"Local\\com.kestrova.core.setup");
  ASSERT_NE(lock, nullptr);
  const PROCESS_INFORMATION waiting = start_installed(L" --uninstall --quiet");
  ASSERT_NE(waiting.hProcess, nullptr);
  // Its mark comes up just before it waits.
  const std::wstring mark = L"Local\\com.kestrova.core.setup-run-" + std::to_wstring(waiting.dwProcessId);
  HANDLE seen = nullptr;
  for (int attempt = 0; attempt < 100 && seen == nullptr; ++attempt) {
    seen = OpenMutexW(SYNCHRONIZE, FALSE, mark.c_str());
    if (seen == nullptr) std::this_thread::sleep_for(100ms);
  }
  if (seen != nullptr) CloseHandle(seen);
  EXPECT_NE(seen, nullptr);
  EXPECT_FALSE(WindowsSetupPlatform().program_runs_elsewhere(folder()));

  ReleaseMutex(lock);
  CloseHandle(lock);
  DWORD code = STILL_ACTIVE;
  WaitForSingleObject(waiting.hProcess, 60'000);
  GetExitCodeProcess(waiting.hProcess, &code);
  CloseHandle(waiting.hProcess);
  EXPECT_EQ(code, 0u);
  expect_all_gone();
}

// A program path with a "%", which browsers starting their hosts through cmd.exe would read as a variable,
// is told at the install, which is done all the same.
TEST_F(WindowsInstaller, AProgramPathWithAPercentSignIsToldAtTheInstall) {
  const std::filesystem::path local = scratch_.path() / "L%OS%L";
  std::filesystem::create_directories(local);
  const SetupOutcome outcome = run(core_program(), {}, {{L"LOCALAPPDATA", local.native()}}, /*answer=*/true);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.box_text,
            "Kestrova est installé.\n\nRetourne dans l'extension et clique sur « Vérifier l'installation ».\n"
            "Si rien ne change, ferme toutes les fenêtres de ton navigateur, puis rouvre-le.\n\n"
            "Attention : le chemin du programme contient un « % », que certains navigateurs lisent comme une "
            "variable ; ils ne pourront alors pas lancer Kestrova :\n" +
                narrow((local / "Kestrova" / "kestrova-core.exe").native()) +
                "\nSi la vérification échoue, installe Kestrova depuis un compte Windows dont le dossier ne "
                "contient pas de « % ».");
  EXPECT_EQ(outcome.icon, test::BoxIcon::kInformation);
  EXPECT_EQ(read_file(local / "Kestrova" / "kestrova-core.exe"), read_file(core_program()));
  EXPECT_TRUE(key_exists(kUninstallKey));
  EXPECT_EQ(run(core_program(), {L"--uninstall", L"--quiet"}, {{L"LOCALAPPDATA", local.native()}}, false,
                {.wait_for_shells = true})
                .exit_code,
            0u);
}

// Asking whether the next sign-in could take the paths writes nothing; having it take them writes this
// process's RunOnce value, the command for exactly those paths.
TEST_F(WindowsInstaller, OnlyTheRemovalAtSignInWritesItsValue) {
  WindowsSetupPlatform platform;
  const std::vector<std::filesystem::path> files = {temp_ / "kestrova-a-supprimer-1-0.exe"};
  ASSERT_TRUE(platform.can_remove_at_sign_in(files, folder()));
  EXPECT_TRUE(sign_in_commands().empty());
  ASSERT_TRUE(platform.remove_at_sign_in(files, std::nullopt));
  wchar_t root[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH + 1);
  const Result<std::wstring> command =
      sign_in_removal_command(files, std::nullopt, std::wstring(root, length));
  ASSERT_TRUE(command);
  EXPECT_EQ(sign_in_commands(),
            (std::vector<std::pair<std::wstring, std::wstring>>{
                {L"kestrova-a-supprimer-" + std::to_wstring(GetCurrentProcessId()), *command}}));
}

// Only keys that are there count: a store that refuses every deletion refuses those of absent keys too.
TEST_F(WindowsInstaller, CredentialsThatCannotBeErasedAreCounted) {
  const struct {
    std::vector<const char*> stored;
    const char* failure;
  } cases[] = {
      {{std::begin(kProviders), std::end(kProviders)}, "coffre de Windows : 4 clé(s) non effacée(s)"},
      {{"anthropic"}, "coffre de Windows : 1 clé(s) non effacée(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    clean();
    ASSERT_EQ(install_quietly().exit_code, 0u);
    store_keys(c.stored);
    SetupOutcome outcome;
    {
      // Wine then refuses to delete any entry of the store.
      const KeyDenial denial(L"Software\\Wine\\Credential Manager", L"D:(D;;0x4;;;WD)(A;OICI;KA;;;WD)");
      ASSERT_TRUE(denial.applied());
      outcome = run(core_program(), {L"--uninstall"}, {}, /*answer=*/true);
    }
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.box_text, uninstall_incomplete(c.failure));
    for (const char* provider : c.stored) EXPECT_TRUE(credential_exists(provider)) << provider;
    for (const wchar_t* key : kHostKeys) EXPECT_FALSE(key_exists(key));
    expect_rerun_possible();
  }
}

// Wherever the temporary folder is unusable, the shell starts in the system folder and the program it
// cannot set aside within MAX_PATH stays in the install folder, from where the shell removes it with the
// folder: a missing folder, one whose name is longer than MAX_PATH, one too long for the set-aside name.
TEST_F(WindowsInstaller, AnUnusableTemporaryFolderStillLeavesNothing) {
  const std::filesystem::path deep =
      scratch_.path() / std::string(245 - scratch_.path().native().size() - 1, 't');
  ASSERT_EQ(deep.native().size(), 245u);
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep.native()).c_str(), nullptr));
  const struct {
    const char* name;
    std::wstring temp;
  } cases[] = {
      {"missing", (scratch_.path() / "absent").native()},
      {"longer than MAX_PATH", L"C:\\" + std::wstring(263, L'x')},
      {"too long for the set-aside name", deep.native()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install_quietly().exit_code, 0u);
    const SetupOutcome outcome =
        run(installed(), {L"--uninstall", L"--quiet"}, {{L"TEMP", c.temp}, {L"TMP", c.temp}},
            /*answer=*/false, {.wait_for_shells = true});
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.shells, 1);
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(L"\\\\?\\" + deep.native())));
  }
}

// The shell runs the system's ping, not one of the folder it starts in nor one of a PATH without the system
// folder, and so still waits before it deletes.
TEST_F(WindowsInstaller, TheShellRunsTheSystemsPingOnly) {
  ASSERT_EQ(install_quietly().exit_code, 0u);
  write(temp_ / "ping.bat", "@echo x> \"%~dp0ping-du-dossier.txt\"\r\n");
  const SetupOutcome outcome =
      run(installed(), {L"--uninstall", L"--quiet"}, {{L"PATH", (scratch_.path() / "nulle-part").native()}});
  // The wait of about three seconds: what the shell is to delete is still there once the uninstall is over.
  const std::vector<std::filesystem::path> aside = set_aside_files();
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.shells, 1);
  EXPECT_EQ(aside.size(), 1u);
  EXPECT_TRUE(gone_within(folder(), 20s));
  for (const std::filesystem::path& file : aside) EXPECT_TRUE(gone_within(file, 20s)) << file.string();
  EXPECT_FALSE(std::filesystem::exists(temp_ / "ping-du-dossier.txt"));
}

// One run at a time: an install that starts while another run of the same user holds the setup lock waits
// for it. No call tells that a process waits for a mutex: the install is watched for a while instead, far
// longer than it takes when it does not wait.
TEST_F(WindowsInstaller, ARunWaitsForTheOneBeforeIt) {
  const HANDLE held = CreateMutexW(nullptr, TRUE, L"Local\\com.kestrova.core.setup");
  ASSERT_NE(held, nullptr);
  SetupOutcome outcome;
  std::thread installing([&] {
    outcome =
        run_setup(core_program(), {L"--quiet"},
                  {{L"LOCALAPPDATA", local_.native()}, {L"TEMP", temp_.native()}, {L"TMP", temp_.native()}});
  });
  std::this_thread::sleep_for(3s);
  const bool made_while_held = std::filesystem::exists(folder());
  ReleaseMutex(held);
  installing.join();
  CloseHandle(held);
  EXPECT_FALSE(made_while_held);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(read_file(installed()), read_file(core_program()));
}

}  // namespace
}  // namespace kr
