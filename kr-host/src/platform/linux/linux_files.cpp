/*
 * Linux file operations built straight on system calls: folders are made with any missing parents,
 * files are replaced by filling a hidden temporary file beside them and renaming it over the
 * target, folders are listed and files read whole, and a tree is removed by descriptor. Fd and
 * DirPtr own the descriptors. replace_file serves both the write and the copy. remove_tree_at
 * works relative to the parent's descriptor with openat and unlinkat, so a link swapped into the
 * tree is removed, not followed. Every failure comes back as system_error_text.
 */
#include "linux_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kr {
namespace {

std::unexpected<std::string> failure(int code) {
  return std::unexpected(system_error_text(code));
}

// Owns one descriptor and closes it on destruction; release() hands ownership on, as to a DIR
// after fdopendir, so it is never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// write may take fewer bytes than asked, so the rest is written again until none is left; a write
// cut short by a signal is simply retried.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills a temporary file beside `target` with `fill`, then renames it over the target.
template <class Fill>
Result<void> replace_file(const std::filesystem::path& target, mode_t mode, mode_t kept, Fill&& fill) {
  // ".name.XXXXXX" in the target's own folder keeps the rename on one file system; mkostemp
  // replaces the Xs in temp_name's buffer.
  std::string hidden_name = ".";
  hidden_name += target.filename().native();
  hidden_name += ".XXXXXX";
  std::string temp_name = (target.parent_path() / hidden_name).native();
  Fd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (fd.get() < 0) return failure(errno);
  Result<void> done = fill(fd.get());
  // Example: mode 0666 with umask 077 gives 0600, and kept 0600 leaves it there; with umask 022 it
  // gives 0644.
  if (done && ::fchmod(fd.get(), (mode & ~current_umask()) | kept) != 0) done = failure(errno);
  if (done && ::fsync(fd.get()) != 0) done = failure(errno);
  // Released before closing so that Fd does not close it again; an error from close still fails
  // the replacement.
  if (done && ::close(fd.release()) != 0) done = failure(errno);
  if (done && ::rename(temp_name.c_str(), target.c_str()) != 0) done = failure(errno);
  // On any failure the target is left as it was and only the temporary file goes.
  if (!done) ::unlink(temp_name.c_str());
  return done;
}

// Removes `name` in `parent_fd`, known by `path`, and everything in it; names in `left` what stays.
void remove_tree_at(int parent_fd, const char* name, const std::filesystem::path& path,
                    std::vector<RemovalRefusal>& left) {
  // Lets the end tell whether anything inside this folder was refused.
  const std::size_t named_before = left.size();
  const auto refused = [&](const std::filesystem::path& what, int code) {
    left.push_back({what, system_error_text(code)});
  };
  // O_NOFOLLOW with O_DIRECTORY makes a link in the folder's place fail to open, so it is refused
  // rather than entered.
  Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return refused(path, errno);
  DirPtr dir(::fdopendir(fd.get()));
  if (!dir) return refused(path, errno);
  // From here the DIR owns the descriptor; dir_fd stays usable until dir.reset().
  const int dir_fd = fd.release();
  int listing_error = 0;
  while (true) {
    // Cleared so that a null from readdir can tell the end of the listing from a failed read.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      listing_error = errno;
      break;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat info {};
    // Not following links, a link to a folder is unlinked as a file; an entry whose metadata
    // cannot be read is also tried as a file.
    const bool folder =
        ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    if (folder) {
      remove_tree_at(dir_fd, entry->d_name, path / child, left);
    } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      refused(path / child, errno);
    }
  }
  dir.reset();
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return;
  const int code = errno;
  // A folder that only still holds what is named above is not named again.
  if ((code == ENOTEMPTY || code == EEXIST) && listing_error == 0 && left.size() > named_before) return;
  // A failed listing is named first, since it explains why entries remained.
  refused(path, listing_error != 0 ? listing_error : code);
}

}  // namespace

std::string system_error_text(int code) {
  char buffer[256];
  // The result is taken as a pointer, which may not point into buffer; trailing whitespace is
  // trimmed.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

mode_t current_umask() {
  // The mask can only be read by setting it, so it is set to 022 for a moment and then restored.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

namespace {

// Whatever the umask, the owner can list, write in and enter what it makes.
int make_folder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) return -1;
  const mode_t made = mode & ~current_umask();
  // Example: mode 0777 with umask 0277 makes 0500, which is then changed to 0700.
  if ((made & 0700) != 0700 && ::chmod(folder.c_str(), made | 0700) != 0) return -1;
  return 0;
}

}  // namespace

Result<void> make_folders(const std::filesystem::path& folder, mode_t mode) {
  if (make_folder(folder, mode) == 0) return {};
  const int code = errno;
  struct stat info {};
  if (code == EEXIST) {
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return failure(code);
  }
  // Only a missing parent is worth climbing for; the root or a bare relative name has none to
  // make.
  if (code != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder) return failure(code);
  if (Result<void> parent = make_folders(folder.parent_path(), mode); !parent) return parent;
  if (make_folder(folder, mode) == 0) return {};
  // Another process may have made it between the two tries.
  if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return failure(errno);
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   mode_t kept) {
  return replace_file(target, mode, kept, [&](int fd) { return write_all(fd, bytes); });
}

Result<void> copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  mode_t mode, mode_t kept) {
  // Opened before the temporary file exists, so a missing source leaves nothing behind.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failure(errno);
  return replace_file(target, mode, kept, [&](int out) -> Result<void> {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      if (Result<void> written = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
          !written) {
        return written;
      }
    }
  });
}

bool absent_error(int code) {
  return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG;
}

Result<std::optional<std::vector<ListedEntry>>> list_folder_entries(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link in its place fails as no folder (ENOTDIR).
    if (absent_error(errno)) return std::nullopt;
    return failure(errno);
  }
  DirPtr dir(::fdopendir(fd.get()));
  if (!dir) return failure(errno);
  const int dir_fd = fd.release();
  std::vector<ListedEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    const bool folder_entry =
        ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({folder / name, folder_entry});
  }
  return entries;
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  // Opened without waiting for a writer, so that a pipe in the file's place is refused, not waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (absent_error(errno)) return std::nullopt;
    return failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure(errno);
  if (S_ISDIR(info.st_mode)) return failure(EISDIR);
  // A pipe or a device may never end.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAPlainFile));
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<RemovalRefusal> remove_folder_tree(const std::filesystem::path& folder) {
  // A bare name has an empty parent path, which open would refuse.
  const std::filesystem::path parent = folder.parent_path().empty() ? "." : folder.parent_path();
  std::vector<RemovalRefusal> left;
  // Links in the parent's path are followed; only the last part is opened without following.
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) {
    left.push_back({folder, system_error_text(errno)});
    return left;
  }
  remove_tree_at(parent_fd.get(), folder.filename().c_str(), folder, left);
  return left;
}

}  // namespace kr
