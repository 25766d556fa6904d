// File operations of the Linux installer, on plain system calls so that links are never followed where it
// matters: files are replaced by writing a temporary file beside them and renaming it over the old one
// (never truncating a program that may be running), and a folder tree is removed without following links.
//
// Traps: errors are the system's text with its number, "Permission denied (os error 13)", as the installer
// shows them after its own label.
#pragma once

#include "base/js.hpp"
#include "installer/setup_platform.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// "<strerror text> (os error <code>)".
std::string system_error_text(int code);

// Whether an error code says that nothing is at a path (a name too long to exist cannot have been written
// either).
bool absent_error(int code);

// The process's file-creation mask, applied to the modes below as open(2) would.
mode_t current_umask();

// Creates the folder and any missing parents with `mode` (less the umask, but always readable, writable and
// enterable by the owner, so that an uninstall can list what is in them); an existing folder (or a link to
// one) is fine and keeps its own mode.
Result<void> make_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// Creates or replaces `target` with the bytes: a temporary file in the same folder, synced, then renamed
// over the target (a link at the target is replaced, not followed). The bits of `kept` stay whatever the
// umask.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   mode_t kept = 0);

// The same for a copy of the file `source`; the bits of `kept` stay whatever the umask.
Result<void> copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  mode_t mode, mode_t kept = 0);

struct ListedEntry {
  std::filesystem::path path;
  bool is_folder;  // a real folder, not a link to one; false when its metadata cannot be read
};

// The folder's entries in listing order; none when there is no folder there (absent, a file, or a link);
// the system's text when it cannot be listed.
Result<std::optional<std::vector<ListedEntry>>> list_folder_entries(const std::filesystem::path& folder);

inline constexpr std::string_view kNotAPlainFile = "pas un fichier ordinaire";

// The file's bytes; none when it is not there; kNotAPlainFile for a pipe, a device or a socket.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Removes a folder with everything in it; links inside are removed, never followed, and a link given as
// the folder itself is refused. What stays is named by its own path, not by the folders that hold it.
std::vector<RemovalRefusal> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace kr
