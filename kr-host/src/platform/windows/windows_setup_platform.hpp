// The installer's Windows platform: the install folder under LOCALAPPDATA, the browsers' host keys and the
// uninstall entry in the registry under HKEY_CURRENT_USER, the keys in the Windows credential store, a
// message box, and a hidden command shell that deletes what the process could not delete while it ran.
//
// Traps: an uninstall removes the install that the uninstall entry names, wherever LOCALAPPDATA leads by
// then, unless it runs from the install LOCALAPPDATA leads to. A running program cannot be deleted on
// Windows, so an uninstall started from the installed program moves its own file into the temporary folder
// and leaves it, and the emptied folder, to the shell.
// The shell is made before the message and let go after it, so that one that cannot start is reported; it
// starts in a folder that exists and is not the one it removes, and runs ping from the system folder.
// cmd.exe expands "%NAME%" even in double quotes, so the shell's command names no path: each is the value
// of a variable of the shell's own environment, which cmd reads once and does not expand again. Wine's cmd
// does, so that environment holds only the few variables the shell needs. A link in the install folder's
// place (a folder moved to another drive and linked back) is removed itself, never listed nor handed to
// the shell; nor is a folder that still holds a link, which the shell's "rmdir /s" of Wine follows.
// A program that a browser's host still runs, or a folder another process works in, outlives the shell's
// wait: a RunOnce value of the user's removes it at the next sign-in, before any browser starts a host.
// Another run of the installer is no host: each run marks itself with a named mutex of its process id.
#pragma once

#include "installer/setup_platform.hpp"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kUninstallEntryKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

// The browser's native-messaging host key of this program, under HKEY_CURRENT_USER.
std::string browser_host_key(Browser browser);

// A drive letter, a colon and a separator; two separators, a server, a separator and a share; or a path
// beginning "\\.\" or "\\?\".
bool absolute_windows_path(std::wstring_view path);

// The installer's language for a display language identifier (its low 10 bits are the primary language).
SetupLanguage language_from_ui_language(std::uint16_t language_id);

// `left` and `right` with one backslash between them unless `left` ends with a separator.
std::wstring join_windows_path(std::wstring left, std::wstring_view right);

// A variable of the removal shell's own environment.
struct ShellVariable {
  std::wstring name;
  std::wstring value;
  friend bool operator==(const ShellVariable&, const ShellVariable&) = default;
};

// The removal shell's command and the variables that hold the paths it names, each exactly as the system
// names it: "\"%KR_PING%\" -n 4 127.0.0.1 >nul" with the system folder's ping.exe, then
// "del /f /q \"%KR_DEL_<n>%\"" for the n-th file and "rmdir /s /q \"%KR_DEL_DIR%\"" for the folder, joined
// with " & ".
struct DeferredRemoval {
  std::wstring command;
  std::vector<ShellVariable> variables;
};
DeferredRemoval deferred_removal(const PendingRemovals& pending, std::wstring_view system_folder);

// The shell's environment block: SystemRoot, windir, PATH and PATHEXT as `lookup` gives them and the
// variables, sorted by name, and nothing else.
std::wstring deferred_removal_environment(
    const std::function<std::optional<std::wstring>(const wchar_t*)>& lookup,
    const std::vector<ShellVariable>& variables);

// SystemRoot's System32 folder (C:\Windows's when SystemRoot is not set or not text), where the shell and
// ping are taken from.
std::wstring deferred_removal_folder(const std::optional<std::wstring>& system_root);

// The command line that runs the command in that folder's cmd.exe, with neither AutoRun nor delayed
// expansion.
std::wstring deferred_removal_command_line(const std::optional<std::wstring>& system_root,
                                           std::wstring_view command);

// Where the shell starts: the temporary folder when it is an existing folder that a current folder can be
// and is neither the folder to remove nor inside it; else the system folder.
std::wstring shell_start_folder(const std::optional<std::filesystem::path>& temp,
                                const std::optional<std::filesystem::path>& removed,
                                std::wstring_view system_folder);

inline constexpr std::wstring_view kRunOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The RunOnce command that removes at the next sign-in what another process still holds: "del /f /q" of
// each of the files and "rmdir" of the folder (never with /s: a folder installed again since then stays),
// joined with " & ", run by the system folder's cmd.exe with neither AutoRun nor delayed expansion; the
// reason when it cannot be written: a path with a "%", which cmd would take for a variable, or a command
// longer than Windows runs from that key.
Result<std::wstring> sign_in_removal_command(const std::vector<std::filesystem::path>& files,
                                             const std::optional<std::filesystem::path>& folder,
                                             const std::optional<std::wstring>& system_root);

class WindowsSetupPlatform final : public SetupPlatform {
 public:
  WindowsSetupPlatform() = default;
  ~WindowsSetupPlatform() override;
  WindowsSetupPlatform(const WindowsSetupPlatform&) = delete;
  WindowsSetupPlatform& operator=(const WindowsSetupPlatform&) = delete;

  const SetupFileNames& file_names() const override;
  const CredentialStoreWording& credential_store_wording() const override;
  Result<std::filesystem::path> user_data_folder(SetupMode mode) override;
  std::shared_ptr<void> lock_setup(const std::filesystem::path& install_folder) override;
  bool removes_after_exit() const override;
  std::optional<std::filesystem::path> temp_folder() override;
  std::uint32_t process_id() override;
  Result<std::filesystem::path> running_program() override;
  Result<void> create_folders(const std::filesystem::path& folder) override;
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  bool is_file(const std::filesystem::path& path) override;
  FileKind file_kind(const std::filesystem::path& path) override;
  bool program_runs_elsewhere(const std::filesystem::path& folder) override;
  bool held_by_another(const std::filesystem::path& path) override;
  Result<void> delete_file(const std::filesystem::path& path) override;
  Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) override;
  Result<std::optional<std::vector<FolderEntry>>> list_folder(const std::filesystem::path& folder) override;
  Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
  std::vector<RemovalRefusal> remove_tree(const std::filesystem::path& folder) override;
  Result<Removal> remove_empty_folder(const std::filesystem::path& folder) override;
  std::optional<std::filesystem::path> browser_host_file(Browser browser) override;
  bool in_browser_folder(const std::filesystem::path& file) override;
  std::optional<std::string> register_browser_host(Browser browser,
                                                   const std::filesystem::path& manifest_path,
                                                   std::string_view manifest) override;
  std::optional<std::string> remove_browser_host(Browser browser) override;
  std::optional<std::string> write_uninstall_entry(std::span<const UninstallValue> values) override;
  std::optional<std::string> remove_uninstall_entry() override;
  std::string uninstall_entry_place() override;
  std::shared_ptr<SecretStore> secret_store() override;
  SetupLanguage user_language() override;
  void show_message(std::string_view text, bool failed) override;
  Result<void> can_remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                     const std::optional<std::filesystem::path>& folder) override;
  Result<void> remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                 const std::optional<std::filesystem::path>& folder) override;
  Result<void> start_deferred_removal(const PendingRemovals& pending) override;
  void release_deferred_removal() override;

 private:
  // The RunOnce value of this process, written or only checked to be writable.
  Result<void> write_sign_in_removal(const std::vector<std::filesystem::path>& files,
                                     const std::optional<std::filesystem::path>& folder, bool write);

  // The user folder of the install that the uninstall entry names; none without an entry naming an install
  // folder.
  std::optional<std::filesystem::path> registered_user_folder();

  PROCESS_INFORMATION shell_{};  // the readied shell, until it is let go
  HANDLE run_marker_ = nullptr;  // marks this process as a run of the installer
};

}  // namespace kr
