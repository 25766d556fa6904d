// What the installer asks of the operating system, in the shape of the Windows calls it was designed
// around: environment, files, the browsers' host registrations and the uninstall entry (the registry on
// Windows), the credential store, the message box and the removal of files after the process has ended.
// The install and uninstall steps themselves live in installer.cpp and only ever talk to this interface.
//
// Traps: failures that the user sees carry the system's own text as `Result` errors, for example
// "No such file or directory (os error 2)"; the installer puts its French label in front. Nothing here
// decides whether a failure matters: that is the installer's call.
#pragma once

#include "base/js.hpp"
#include "ports/secret_store.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kr {

// The four browsers, in the order of writing and of removal.
enum class Browser { kChrome, kBrave, kEdge, kChromium };
inline constexpr std::array<Browser, 4> kBrowsers = {Browser::kChrome, Browser::kBrave, Browser::kEdge,
                                                     Browser::kChromium};

enum class SetupLanguage { kDe, kEn, kEs, kFr, kIt, kNl, kPl };

// A program and its arguments, each platform writing it in its own quoting.
struct CommandLine {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// One value of the uninstall entry: a text, a 32-bit number, or a command.
using EntryValue = std::variant<std::string, std::uint32_t, CommandLine>;

struct UninstallValue {
  std::string_view name;
  EntryValue value;
  friend bool operator==(const UninstallValue&, const UninstallValue&) = default;
};

// File names inside the install folder, which differ between systems.
struct SetupFileNames {
  std::string_view program;            // "kestrova-core.exe" on Windows
  std::string_view old_program;        // the replaced program, kept until the next install or the uninstall
  std::string_view executable_suffix;  // ends the names of files moved aside at uninstall
  // The picture the uninstall entry shows, when it is not the icon file itself.
  std::optional<std::string_view> display_icon;
  // The longest path, in the system's units, that the removal after exit can take; 0: no limit.
  std::size_t longest_removal_path = 0;
  // Characters that a browser starting the host through the system's shell would read otherwise than as
  // part of its path ("%" on Windows, where cmd.exe expands variables).
  std::string_view read_by_the_browsers_shell = "";
};

// How the credential store is named in the installer's texts.
struct CredentialStoreWording {
  std::string_view label;  // French, starts a failure text: "<label> : 2 clé(s) non effacée(s)"
  // Where the keys were, as the uninstall text of each language says it ("in the system keyring"),
  // indexed by SetupLanguage.
  std::array<std::string_view, 7> place;
};

struct FolderEntry {
  std::filesystem::path path;
  // A real folder; links to folders, files and entries whose metadata cannot be read are not.
  bool is_folder = false;
  // A link to a folder that delete_file removes as such (a junction on Windows); never set aside for the
  // removal after exit, whose shell would empty the folder it leads to.
  bool is_folder_link = false;
};

// What a removal left, by its own path, and the system's text saying why.
struct RemovalRefusal {
  std::filesystem::path path;
  std::string reason;
  friend bool operator==(const RemovalRefusal&, const RemovalRefusal&) = default;
};

// kRefused: still there, for a reason that removing it once this process has ended may overcome (a file in
// use, a folder that is not empty). kHeld: still there because another process holds it open (a console
// working in the folder), which may keep it long after this one has ended.
enum class Removal { kRemoved, kAbsent, kRefused, kHeld };

enum class SetupMode { kInstall, kUninstall };

// What a path leads to, links followed: nothing (or nothing the system lets be seen), a regular file, one
// that may be run, or something else (a folder, a pipe, a device).
enum class FileKind { kNone, kFile, kProgram, kOther };

inline constexpr std::string_view kUserFolderMissing = "dossier de l'utilisateur introuvable";
// Where nothing is removed at sign-in (no system but Windows does it for us).
inline constexpr std::string_view kNoRemovalAtSignIn =
    "pas d'effacement à la prochaine ouverture de session sur ce système";
// Starts the failure text of a browser's manifest file: "<label> <file> : <system text>".
inline constexpr std::string_view kBrowserManifestLabel = "manifeste du navigateur";

// Files and a folder to remove once the process has ended.
struct PendingRemovals {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> folder;
  // What another process still holds (files set aside that a browser's host runs, the folder): removed at
  // the user's next sign-in too (remove_at_sign_in), the folder only once empty.
  std::vector<std::filesystem::path> files_at_sign_in = {};
  bool folder_at_sign_in = false;
  bool empty() const { return files.empty() && !folder; }
};

class SetupPlatform {
 public:
  virtual ~SetupPlatform() = default;

  virtual const SetupFileNames& file_names() const = 0;
  virtual const CredentialStoreWording& credential_store_wording() const = 0;

  // The user's own application-data folder (LOCALAPPDATA), or the failure text saying why there is none
  // (kUserFolderMissing when it is unknown). An uninstall may take it from where the running program is
  // installed.
  virtual Result<std::filesystem::path> user_data_folder(SetupMode mode) = 0;
  // Keeps any other install or uninstall of this user waiting until the returned token is released; none
  // when no lock could be taken, which leaves the steps to meet and report what stands in the way.
  virtual std::shared_ptr<void> lock_setup(const std::filesystem::path& install_folder) = 0;
  // Whether a file that cannot be deleted now is moved aside and left to the removal after exit (Windows,
  // where a running program cannot be deleted); elsewhere it stays for the same reason and is reported.
  virtual bool removes_after_exit() const = 0;
  // The user's temporary folder, or none.
  virtual std::optional<std::filesystem::path> temp_folder() = 0;
  virtual std::uint32_t process_id() = 0;
  // The file of the running program.
  virtual Result<std::filesystem::path> running_program() = 0;

  // Creates the folder and its missing parents; an existing folder is fine.
  virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;
  // The final canonical path, links followed; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;
  // Whether something is there (a link counts as itself), or may be, when the system cannot tell.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Whether a file, or a link to one, is there: no folder nor a link to one.
  virtual bool is_file(const std::filesystem::path& path) = 0;
  virtual FileKind file_kind(const std::filesystem::path& path) = 0;
  // Whether a process other than this one runs a program from the folder (a browser's host), which keeps
  // that program's file, wherever it has been moved, until it ends.
  virtual bool program_runs_elsewhere(const std::filesystem::path& folder) = 0;
  // Whether another program holds the file open without leave to delete it (a virus scanner reading it):
  // it can be neither deleted nor moved, now or once this process has ended, until that program lets go.
  virtual bool held_by_another(const std::filesystem::path& path) = 0;
  // Deletes a file, or a link without following it.
  virtual Result<void> delete_file(const std::filesystem::path& path) = 0;
  virtual Result<void> rename_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;
  // Copies the program, replacing the target without ever writing into a file that may be running.
  virtual Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Creates or replaces the file with these bytes.
  virtual Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The folder's entries in listing order; none when no folder is there (absent, a file, or a link in its
  // place, which is never listed); the system's text when it is there and cannot be listed.
  virtual Result<std::optional<std::vector<FolderEntry>>> list_folder(
      const std::filesystem::path& folder) = 0;
  // The file's bytes; none when there is no such file.
  virtual Result<std::optional<std::string>> read_file(const std::filesystem::path& path) = 0;
  // Removes a folder and everything in it, never following a link; none left when all went. What stays is
  // named itself (a file held open), never by the folders that only still hold it.
  virtual std::vector<RemovalRefusal> remove_tree(const std::filesystem::path& folder) = 0;
  // Removes a folder that is empty, or a link standing for a folder; the system's text when refused for a
  // reason other than what is still in it.
  virtual Result<Removal> remove_empty_folder(const std::filesystem::path& folder) = 0;

  // The file through which the browser finds the host where the environment now leads, when that is a
  // file (on Linux; on Windows it is a registry key, and there is none).
  virtual std::optional<std::filesystem::path> browser_host_file(Browser browser) = 0;
  // Whether the file is a browser's host file, in whichever configuration folder.
  virtual bool in_browser_folder(const std::filesystem::path& file) = 0;
  // Makes the manifest known to the browser (the host key's default value naming the manifest file on
  // Windows). These four give none when done (a removal of what is not there included), else the failure
  // text naming what is left.
  virtual std::optional<std::string> register_browser_host(Browser browser,
                                                           const std::filesystem::path& manifest_path,
                                                           std::string_view manifest) = 0;
  virtual std::optional<std::string> remove_browser_host(Browser browser) = 0;
  // Writes the entry of the list of installed programs, its values in order.
  virtual std::optional<std::string> write_uninstall_entry(std::span<const UninstallValue> values) = 0;
  virtual std::optional<std::string> remove_uninstall_entry() = 0;
  // Where the uninstall entry is, as a user would look for it.
  virtual std::string uninstall_entry_place() = 0;

  virtual std::shared_ptr<SecretStore> secret_store() = 0;

  virtual SetupLanguage user_language() = 0;
  // Tells the user and returns once the message has been seen (the dialog closed).
  virtual void show_message(std::string_view text, bool failed) = 0;
  // Whether the files and the folder (once empty) could be removed at the user's next sign-in; the reason
  // when not. Asked before anything is moved that only then could go.
  virtual Result<void> can_remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                             const std::optional<std::filesystem::path>& folder) {
    (void)files;
    (void)folder;
    return std::unexpected(std::string(kNoRemovalAtSignIn));
  }
  // Has them removed at the next sign-in (Windows); the reason when that cannot be arranged.
  virtual Result<void> remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                         const std::optional<std::filesystem::path>& folder) {
    return can_remove_at_sign_in(files, folder);
  }
  // Readies the removal of what is pending once this process has ended, before the message is shown, so
  // that a removal that cannot start is reported; the system's text then. It deletes nothing before
  // release_deferred_removal.
  virtual Result<void> start_deferred_removal(const PendingRemovals& pending) = 0;
  // Lets the readied removal go (after the message has been seen); it does not wait for it.
  virtual void release_deferred_removal() = 0;
};

// The platform of the system the program runs on.
std::unique_ptr<SetupPlatform> make_setup_platform();

}  // namespace kr
