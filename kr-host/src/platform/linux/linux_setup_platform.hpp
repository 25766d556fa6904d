// The installer's Linux platform. The install folder is $XDG_DATA_HOME/Kestrova (~/.local/share when that
// is not an absolute path); each browser finds the manifest in its own folder under $XDG_CONFIG_HOME
// (~/.config); the uninstall entry is a hidden desktop entry; the keys live in the system keyring;
// messages go to standard error and, when a display is set, to a zenity (else kdialog) dialog.
//
// Traps: a running program can be unlinked here, so the uninstaller deletes the installed program at once;
// what cannot be deleted now stays for the same reason later and is reported. The removal after exit is
// only for a folder the file system keeps busy (a file still open on a network file system); it runs as a
// detached shell whose script is fixed and whose paths are arguments. An uninstall run by an installed
// program removes that install, wherever the environment leads, recognised by its uninstall entry or its
// receipt; a copy of it in a folder of the install's name that holds no install removes the install the
// environment leads to, as any other copy does; the uninstall entry where the environment leads goes too when
// it runs this program or one that is gone (the install moved), never when it runs another install's. A lock
// on the user's data folder keeps two runs from interleaving. What the browsers and the desktop read is
// written readable by its owner, and folders listable by their owner, whatever the umask.
#pragma once

#include "installer/setup_platform.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

// The language of LANGUAGE (a colon-separated list, its first known entry), else of the first set of
// LC_ALL, LC_MESSAGES and LANG; English for anything else.
SetupLanguage language_from_environment(const EnvLookup& env);

// $<variable> when it is an absolute path, else $HOME joined with `fallback`, without "." or ".." parts;
// none when neither is usable.
std::optional<std::filesystem::path> xdg_folder(const EnvLookup& env, std::string_view variable,
                                                std::string_view fallback);

// The dialog's argument list (argv[0] being the tool's name) for "zenity" or "kdialog".
std::vector<std::string> dialog_arguments(std::string_view tool, std::string_view text, bool failed);

// The first executable regular file of that name in a PATH list's absolute folders.
std::optional<std::filesystem::path> find_on_path(std::string_view tool, std::string_view path_list);

// Where a browser reads its native-messaging host manifests, under the configuration folder.
std::filesystem::path browser_hosts_folder(const std::filesystem::path& config_folder, Browser browser);

class LinuxSetupPlatform final : public SetupPlatform {
 public:
  explicit LinuxSetupPlatform(EnvLookup env);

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
  Result<void> start_deferred_removal(const PendingRemovals& pending) override;
  void release_deferred_removal() override;

 private:
  std::optional<std::filesystem::path> uninstall_entry_path() const;
  // Whether the uninstall entry's command runs this install's program, or one that is no longer there.
  bool entry_of_this_install(const std::filesystem::path& entry);
  // Run from an install that the environment does not lead to, takes that install's data folder; refuses
  // an installed program whose install it cannot tell.
  Result<void> use_running_install();
  // Whether the data folder holds an install: its uninstall entry, or its receipt, which stay until the end
  // of an uninstall.
  bool holds_install(const std::filesystem::path& data_folder);

  EnvLookup env_;
  std::optional<std::filesystem::path> data_folder_;
  // Where the environment leads, whichever install an uninstall removes.
  std::optional<std::filesystem::path> environment_data_folder_;
  std::optional<std::filesystem::path> config_folder_;
};

}  // namespace kr
