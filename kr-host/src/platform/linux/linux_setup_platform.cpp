#include "linux_setup_platform.hpp"

#include "desktop_entry.hpp"
#include "installer/install_receipt.hpp"
#include "installer/setup_data.hpp"
#include "linux_files.hpp"
#include "vault.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

extern char** environ;

namespace kr {
namespace {

constexpr SetupFileNames kFileNames{"kestrova-core", "kestrova-core.ancien", "", "kestrova.png"};

constexpr CredentialStoreWording kKeyringWording{
    "trousseau de clés du système",
    {
        "im Schlüsselbund des Systems",
        "in the system keyring",
        "del llavero del sistema",
        "du trousseau de clés du système",
        "del portachiavi di sistema",
        "in de sleutelbos van het systeem",
        "z systemowej bazy kluczy",
    },
};

constexpr std::string_view kUninstallEntryName = "kestrova-uninstall.desktop";

// What the install writes, the browser and the desktop read: whatever the umask, its owner can.
constexpr mode_t kReadableByOwner = 0600;

// Waits for the end of the installer (the pipe on descriptor 3 closes with it), then removes the pending
// files and folder. The folder, given first, may be empty; a link there is removed, never followed.
constexpr char kDeferredRemovalScript[] =
    "read -r _ <&3\n"
    "exec 3<&-\n"
    "folder=$1\n"
    "shift\n"
    "rm -f -- \"$@\"\n"
    "if [ -L \"$folder\" ]; then rm -f -- \"$folder\"; elif [ -d \"$folder\" ]; then rm -rf -- \"$folder\"; "
    "fi\n";

std::optional<SetupLanguage> known_language(std::string_view locale) {
  const std::size_t end = locale.find_first_of("_-.@");
  std::string primary(locale.substr(0, end));
  for (char& c : primary) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, SetupLanguage> kCodes[] = {
      {"de", SetupLanguage::kDe}, {"en", SetupLanguage::kEn}, {"es", SetupLanguage::kEs},
      {"fr", SetupLanguage::kFr}, {"it", SetupLanguage::kIt}, {"nl", SetupLanguage::kNl},
      {"pl", SetupLanguage::kPl},
  };
  for (const auto& [code, language] : kCodes) {
    if (primary == code) return language;
  }
  return std::nullopt;
}

// None when the file is gone or was never there, else the failure text naming it.
std::optional<std::string> unlink_failure(std::string_view label, const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || absent_error(errno)) return std::nullopt;
  return std::string(label) + " " + path.native() + " : " + system_error_text(errno);
}

// Closing the descriptor lets the lock go.
struct HeldLock {
  explicit HeldLock(int held) : fd(held) {}
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  int fd;
};

constexpr std::string_view kUninstallEntry = "entrée de désinstallation";

std::string_view browser_subfolder(Browser browser) {
  switch (browser) {
    case Browser::kChrome:
      return "google-chrome";
    case Browser::kBrave:
      return "BraveSoftware/Brave-Browser";
    case Browser::kEdge:
      return "microsoft-edge";
    case Browser::kChromium:
      return "chromium";
  }
  std::abort();
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs the dialog and waits for it to be closed; a dialog that cannot start is passed over.
void run_dialog(const std::filesystem::path& tool, std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = argv_of(args);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

SetupLanguage language_from_environment(const EnvLookup& env) {
  if (const std::optional<std::string> list = env("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (true) {
      const std::size_t colon = rest.find(':');
      if (const auto language = known_language(rest.substr(0, colon))) return *language;
      if (colon == std::string_view::npos) return SetupLanguage::kEn;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> locale = env(name);
    if (locale && !locale->empty()) return known_language(*locale).value_or(SetupLanguage::kEn);
  }
  return SetupLanguage::kEn;
}

namespace {

// Without "." or "..": the receipt refuses such paths. ".." is resolved as the system would, through the
// links before it.
std::filesystem::path without_dot_parts(std::filesystem::path path) {
  if (std::ranges::none_of(path,
                           [](const std::filesystem::path& part) { return part == "." || part == ".."; })) {
    return path;
  }
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

std::optional<std::filesystem::path> xdg_folder(const EnvLookup& env, std::string_view variable,
                                                std::string_view fallback) {
  if (const std::optional<std::string> value = env(variable); value && value->starts_with('/')) {
    return without_dot_parts(*value);
  }
  if (const std::optional<std::string> home = env("HOME"); home && home->starts_with('/')) {
    return without_dot_parts(std::filesystem::path(*home) / fallback);
  }
  return std::nullopt;
}

std::vector<std::string> dialog_arguments(std::string_view tool, std::string_view text, bool failed) {
  if (tool == "kdialog") {
    return {"kdialog", "--title", "Kestrova", failed ? "--error" : "--msgbox", std::string(text)};
  }
  return {std::string(tool), failed ? "--error" : "--info", "--title=Kestrova", "--no-markup",
          "--text=" + std::string(text)};
}

std::optional<std::filesystem::path> find_on_path(std::string_view tool, std::string_view path_list) {
  while (true) {
    const std::size_t colon = path_list.find(':');
    const std::string_view folder = path_list.substr(0, colon);
    // Relative entries (the current folder among them) are never searched.
    if (folder.starts_with('/')) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / tool;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::filesystem::path browser_hosts_folder(const std::filesystem::path& config_folder, Browser browser) {
  return config_folder / browser_subfolder(browser) / "NativeMessagingHosts";
}

LinuxSetupPlatform::LinuxSetupPlatform(EnvLookup env)
    : env_(std::move(env)),
      data_folder_(xdg_folder(env_, "XDG_DATA_HOME", ".local/share")),
      environment_data_folder_(data_folder_),
      config_folder_(xdg_folder(env_, "XDG_CONFIG_HOME", ".config")) {}

const SetupFileNames& LinuxSetupPlatform::file_names() const {
  return kFileNames;
}

const CredentialStoreWording& LinuxSetupPlatform::credential_store_wording() const {
  return kKeyringWording;
}

Result<std::filesystem::path> LinuxSetupPlatform::user_data_folder(SetupMode mode) {
  if (mode == SetupMode::kUninstall) {
    if (Result<void> own = use_running_install(); !own) return std::unexpected(std::move(own.error()));
  }
  if (!data_folder_) return std::unexpected(std::string(kUserFolderMissing));
  // Its path is written into the manifest and the desktop entry, which carry only UTF-8 without controls.
  if (!plain_utf8_text(data_folder_->native())) {
    return std::unexpected(
        "dossier de l'utilisateur refusé : son chemin contient un saut de ligne, une tabulation, un autre "
        "caractère de contrôle ou des octets qui ne sont pas de l'UTF-8");
  }
  return *data_folder_;
}

Result<void> LinuxSetupPlatform::use_running_install() {
  const std::optional<std::filesystem::path> running = canonical("/proc/self/exe");
  if (!running || running->filename() != kFileNames.program ||
      running->parent_path().filename() != kProductName) {
    return {};  // not an installed program: the environment tells where the install is
  }
  if (data_folder_ && canonical(*data_folder_ / kProductName / kFileNames.program) == running) {
    return {};
  }
  // Installed where the environment does not lead (XDG_DATA_HOME set at the install only): that install is
  // the one to remove, when it is one of ours.
  if (const std::filesystem::path own = running->parent_path().parent_path(); holds_install(own)) {
    data_folder_ = own;
    return {};
  }
  // A copy kept in a folder of that name (a backup, a download), while the environment leads to an install.
  if (data_folder_ && holds_install(*data_folder_)) return {};
  return std::unexpected("installation introuvable : ce programme est dans " +
                         running->parent_path().native() +
                         ", où ne mènent ni XDG_DATA_HOME ni HOME ; relance la désinstallation avec "
                         "l'XDG_DATA_HOME de l'installation");
}

bool LinuxSetupPlatform::holds_install(const std::filesystem::path& data_folder) {
  return exists(data_folder / "applications" / kUninstallEntryName) ||
         exists(data_folder / kProductName / kReceiptName);
}

std::shared_ptr<void> LinuxSetupPlatform::lock_setup(const std::filesystem::path& install_folder) {
  // The user's data folder itself is locked: it outlives the install folder, which an uninstall removes.
  // Missing, it holds no install for a run to disturb: two first installs write the same files.
  auto held = std::make_shared<HeldLock>(
      ::open(install_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held->fd < 0) return nullptr;
  while (::flock(held->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return nullptr;
  }
  return held;
}

bool LinuxSetupPlatform::removes_after_exit() const {
  return false;
}

std::optional<std::filesystem::path> LinuxSetupPlatform::temp_folder() {
  if (const std::optional<std::string> temp = env_("TMPDIR"); temp && temp->starts_with('/')) {
    return std::filesystem::path(*temp);
  }
  return std::filesystem::path("/tmp");
}

std::uint32_t LinuxSetupPlatform::process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

Result<std::filesystem::path> LinuxSetupPlatform::running_program() {
  // The kernel's own link to the running file: it resolves to the program's path, and still opens the
  // program when its file has been replaced or deleted since it started.
  const std::filesystem::path self = "/proc/self/exe";
  char target[PATH_MAX];
  if (::readlink(self.c_str(), target, sizeof target) < 0) return std::unexpected(system_error_text(errno));
  return self;
}

Result<void> LinuxSetupPlatform::create_folders(const std::filesystem::path& folder) {
  return make_folders(folder);
}

std::optional<std::filesystem::path> LinuxSetupPlatform::canonical(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

bool LinuxSetupPlatform::exists(const std::filesystem::path& path) {
  struct stat info {};
  // Behind a folder that cannot be searched, it may well be there: only the system's word that nothing is
  // there counts as absent.
  return ::lstat(path.c_str(), &info) == 0 || !absent_error(errno);
}

bool LinuxSetupPlatform::is_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? !S_ISDIR(info.st_mode) : ::lstat(path.c_str(), &info) == 0;
}

FileKind LinuxSetupPlatform::file_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileKind::kNone;
  if (!S_ISREG(info.st_mode)) return FileKind::kOther;
  return ::access(path.c_str(), X_OK) == 0 ? FileKind::kProgram : FileKind::kFile;
}

// A running or open file can be unlinked here: no other process keeps one of ours from going.
bool LinuxSetupPlatform::program_runs_elsewhere(const std::filesystem::path&) {
  return false;
}

bool LinuxSetupPlatform::held_by_another(const std::filesystem::path&) {
  return false;
}

Result<void> LinuxSetupPlatform::delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

Result<void> LinuxSetupPlatform::rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

Result<void> LinuxSetupPlatform::copy_program(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  // The owner can always run it, whatever the umask.
  return copy_file_atomically(from, to, 0777, 0700);
}

Result<void> LinuxSetupPlatform::write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically(path, bytes, 0666, kReadableByOwner);
}

Result<std::optional<std::string>> LinuxSetupPlatform::read_file(const std::filesystem::path& path) {
  return read_whole_file(path);
}

Result<std::optional<std::vector<FolderEntry>>> LinuxSetupPlatform::list_folder(
    const std::filesystem::path& folder) {
  Result<std::optional<std::vector<ListedEntry>>> listed = list_folder_entries(folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::nullopt;
  std::vector<FolderEntry> entries;
  for (ListedEntry& entry : **listed) entries.push_back({std::move(entry.path), entry.is_folder});
  return entries;
}

std::vector<RemovalRefusal> LinuxSetupPlatform::remove_tree(const std::filesystem::path& folder) {
  return remove_folder_tree(folder);
}

Result<Removal> LinuxSetupPlatform::remove_empty_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (absent_error(errno)) return Removal::kAbsent;
    return std::unexpected(system_error_text(errno));
  }
  // A link standing for the folder goes, never what it points to; anything else that is no folder is not
  // ours to remove.
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(folder.c_str()) == 0 || errno == ENOENT) return Removal::kRemoved;
    return std::unexpected(system_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return Removal::kAbsent;
  if (::rmdir(folder.c_str()) == 0) return Removal::kRemoved;
  if (errno == ENOENT) return Removal::kAbsent;
  // Still holding something: what the file system keeps until this process ends (a network file system's
  // stand-in for an open file) goes with it.
  if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY) return Removal::kRefused;
  return std::unexpected(system_error_text(errno));
}

std::optional<std::filesystem::path> LinuxSetupPlatform::browser_host_file(Browser browser) {
  if (!config_folder_) return std::nullopt;
  return browser_hosts_folder(*config_folder_, browser) / (std::string(kHostName) + ".json");
}

bool LinuxSetupPlatform::in_browser_folder(const std::filesystem::path& file) {
  const std::filesystem::path hosts = file.parent_path();
  if (file.filename() != std::string(kHostName) + ".json" || hosts.filename() != "NativeMessagingHosts") {
    return false;
  }
  return std::ranges::any_of(kBrowsers, [&](Browser browser) {
    // The browser's own folder ends the path before "NativeMessagingHosts", part for part.
    std::filesystem::path folder = hosts.parent_path();
    const std::filesystem::path own(browser_subfolder(browser));
    const std::vector<std::filesystem::path> parts(own.begin(), own.end());
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (folder.filename() != *part) return false;
      folder = folder.parent_path();
    }
    return true;
  });
}

std::optional<std::string> LinuxSetupPlatform::register_browser_host(Browser browser,
                                                                     const std::filesystem::path&,
                                                                     std::string_view manifest) {
  const std::optional<std::filesystem::path> host_file = browser_host_file(browser);
  if (!host_file) return "dossier de configuration de l'utilisateur introuvable";
  const std::filesystem::path& file = *host_file;
  const std::filesystem::path folder = file.parent_path();
  // Made before the browser ever ran: private to the user, as the browser would have made them.
  Result<void> written = make_folders(folder, 0700);
  if (written) written = write_file_atomically(file, manifest, 0666, kReadableByOwner);
  if (written) return std::nullopt;
  return std::string(kBrowserManifestLabel) + " " + file.native() + " : " + written.error();
}

std::optional<std::string> LinuxSetupPlatform::remove_browser_host(Browser browser) {
  const std::optional<std::filesystem::path> file = browser_host_file(browser);
  return file ? unlink_failure(kBrowserManifestLabel, *file) : std::nullopt;
}

std::optional<std::filesystem::path> LinuxSetupPlatform::uninstall_entry_path() const {
  if (!data_folder_) return std::nullopt;
  return *data_folder_ / "applications" / kUninstallEntryName;
}

std::optional<std::string> LinuxSetupPlatform::write_uninstall_entry(std::span<const UninstallValue> values) {
  const std::optional<std::filesystem::path> path = uninstall_entry_path();
  if (!path) return std::string(kUserFolderMissing);
  const auto failure = [&path](std::string_view why) {
    return std::string(kUninstallEntry) + " " + path->native() + " : " + std::string(why);
  };
  const std::optional<std::string> text = desktop_entry_text(values);
  if (!text) return failure("un « % » ne peut s'écrire dans un chemin entre guillemets");
  Result<void> written = make_folders(path->parent_path());
  if (written) written = write_file_atomically(*path, *text, 0666, kReadableByOwner);
  if (written) return std::nullopt;
  return failure(written.error());
}

bool LinuxSetupPlatform::entry_of_this_install(const std::filesystem::path& entry) {
  const Result<std::optional<std::string>> text = read_whole_file(entry);
  // Unreadable: its removal says what is there.
  if (!text || !*text) return true;
  const std::optional<std::string> named = desktop_exec_program(**text);
  if (!named || !named->starts_with('/')) return true;
  const std::filesystem::path program = *data_folder_ / kProductName / kFileNames.program;
  const std::filesystem::path other(*named);
  if (other == program || !exists(other)) return true;
  const std::optional<std::filesystem::path> resolved = canonical(other);
  return resolved && resolved == canonical(program);
}

std::optional<std::string> LinuxSetupPlatform::remove_uninstall_entry() {
  const std::optional<std::filesystem::path> path = uninstall_entry_path();
  if (!path) return std::nullopt;
  // The entry where the environment leads, when this install is elsewhere (moved there, or run from a copy),
  // goes too when its command is this install's or runs a program that is gone; another install's stays.
  std::vector<std::filesystem::path> entries = {*path};
  if (environment_data_folder_) {
    std::filesystem::path there = *environment_data_folder_ / "applications" / kUninstallEntryName;
    if (there != *path) entries.push_back(std::move(there));
  }
  for (const std::filesystem::path& entry : entries) {
    if (!entry_of_this_install(entry)) continue;
    if (std::optional<std::string> refused = unlink_failure(kUninstallEntry, entry)) return refused;
  }
  return std::nullopt;
}

std::string LinuxSetupPlatform::uninstall_entry_place() {
  return uninstall_entry_path().value_or(std::filesystem::path()).native();
}

std::shared_ptr<SecretStore> LinuxSetupPlatform::secret_store() {
  return build_secret_store().store;
}

SetupLanguage LinuxSetupPlatform::user_language() {
  return language_from_environment(env_);
}

void LinuxSetupPlatform::show_message(std::string_view text, bool failed) {
  std::string line(text);
  line += '\n';
  write_to_stderr(line);
  const auto set = [this](std::string_view name) {
    const std::optional<std::string> value = env_(name);
    return value && !value->empty();
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return;
  const std::string path_list = env_("PATH").value_or("");
  for (const std::string_view tool : {"zenity", "kdialog"}) {
    if (const std::optional<std::filesystem::path> found = find_on_path(tool, path_list)) {
      run_dialog(*found, dialog_arguments(tool, text, failed));
      return;
    }
  }
}

Result<void> LinuxSetupPlatform::start_deferred_removal(const PendingRemovals& pending) {
  int end_of_installer[2];
  if (::pipe2(end_of_installer, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  std::vector<std::string> args = {"sh", "-c", kDeferredRemovalScript, "kestrova-removal",
                                   pending.folder ? pending.folder->native() : std::string()};
  for (const std::filesystem::path& file : pending.files) args.push_back(file.native());
  std::vector<char*> argv = argv_of(args);
  std::string path_variable = "PATH=/usr/bin:/bin";
  char* envp[] = {path_variable.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, end_of_installer[0], 3);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(end_of_installer[0]);
  if (spawned != 0) {
    ::close(end_of_installer[1]);
    return std::unexpected(system_error_text(spawned));
  }
  // The writing end stays open, unused, until this process ends: its closing starts the removal.
  return {};
}

void LinuxSetupPlatform::release_deferred_removal() {
  // The shell already waits for the end of this process.
}

std::unique_ptr<SetupPlatform> make_setup_platform() {
  return std::make_unique<LinuxSetupPlatform>(process_environment());
}

}  // namespace kr
