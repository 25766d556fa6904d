// File operations of the Linux installer, on plain system calls so that links are never followed where it
// matters: files are replaced by writing a temporary file beside them and renaming it over the old one
// (never truncating a program that may be running), and a folder tree is removed without following links.
//
// Traps: errors are the system's text with its number, "Permission denied (os error 13)", as the installer
// shows them after its own label.
#pragma once

#include "base/js.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// "<strerror text> (os error <code>)".
std::string system_error_text(int code);

// The process's file-creation mask, applied to the modes below as open(2) would.
mode_t current_umask();

// Creates the folder and any missing parents with `mode` (less the umask, but always writable and enterable
// by the owner, as mkdir -p makes them); an existing folder (or a link to one) is fine and keeps its own
// mode.
Result<void> make_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// Creates or replaces `target` with the bytes: a temporary file in the same folder, synced, then renamed
// over the target (a link at the target is replaced, not followed).
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// The same for a copy of the file `source`; the bits of `kept` stay whatever the umask.
Result<void> copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  mode_t mode, mode_t kept = 0);

struct ListedEntry {
  std::filesystem::path path;
  bool is_folder;  // a real folder, not a link to one; false when its metadata cannot be read
};

// The folder's entries in listing order; none when it cannot be opened or is a link.
std::optional<std::vector<ListedEntry>> list_folder_entries(const std::filesystem::path& folder);

// Removes a folder with everything in it; links inside are removed, never followed, and a link given as
// the folder itself is refused.
Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace kr
