#include "platform/windows/windows_setup_platform.hpp"

#include "installer/setup_data.hpp"
#include "platform/windows/user_registry.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_errors.hpp"
#include "vault.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

namespace kr {
namespace {

// cmd.exe takes no longer path than MAX_PATH with its NUL.
constexpr SetupFileNames kFileNames{
    "kestrova-core.exe", "kestrova-core.ancien.exe", ".exe", std::nullopt, MAX_PATH - 1, "%"};

constexpr CredentialStoreWording kVaultWording{
    "coffre de Windows",
    {
        "im Windows-Tresor",
        "in the Windows vault",
        "de la caja fuerte de Windows",
        "du coffre de Windows",
        "della cassaforte di Windows",
        "in de Windows-kluis",
        "z sejfu Windows",
    },
};

constexpr std::wstring_view kDefaultSystemRoot = L"C:\\Windows";

bool separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::unexpected<std::string> last_error() {
  return std::unexpected(windows_error_text(GetLastError()));
}

// An environment variable as the system keeps it, which need not be valid UTF-16; none when unset.
std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

bool valid_utf16(std::wstring_view text) {
  return utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()))
      .has_value();
}

// The path as cmd.exe takes it: without the \\?\ of a resolved path, which it does not read.
std::wstring shell_path(const std::filesystem::path& path) {
  std::wstring_view units = path.native();
  if (units.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + std::wstring(units.substr(8));
  if (units.starts_with(LR"(\\?\)") && units.size() >= 6 && units[5] == L':') units.remove_prefix(4);
  return std::wstring(units);
}

std::wstring system_root(const std::optional<std::wstring>& value) {
  return value && valid_utf16(*value) ? *value : std::wstring(kDefaultSystemRoot);
}

std::unexpected<std::string> last_shell_error() {
  return std::unexpected("lancement de cmd.exe : " + windows_error_text(GetLastError()));
}

std::string_view browser_key(Browser browser) {
  switch (browser) {
    case Browser::kChrome:
      return "Software\\Google\\Chrome\\NativeMessagingHosts";
    case Browser::kBrave:
      return "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts";
    case Browser::kEdge:
      return "Software\\Microsoft\\Edge\\NativeMessagingHosts";
    case Browser::kChromium:
      return "Software\\Chromium\\NativeMessagingHosts";
  }
  std::abort();
}

RegistryValue registry_value(const EntryValue& value) {
  if (const std::uint32_t* number = std::get_if<std::uint32_t>(&value)) return *number;
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  // The program in double quotes, then its arguments: "C:\...\kestrova-core.exe" --uninstall
  const CommandLine& command = std::get<CommandLine>(value);
  std::string line = "\"" + command.program + "\"";
  for (const std::string& argument : command.arguments) line += " " + argument;
  return line;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A process attribute list naming the only handles a child inherits; the handles must outlive it.
class HandleList {
 public:
  explicit HandleList(std::span<HANDLE> handles) {
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size_bytes(), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool valid() const { return list_ != nullptr; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct ListedFile {
  std::filesystem::path path;
  DWORD attributes;
};

bool real_folder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The entries of a folder, "." and ".." left out; none when it cannot be listed or is itself a link (a
// junction or a symbolic link), whose listing would be that of the folder it leads to. `error`, when given,
// receives why a real folder could not be listed.
std::optional<std::vector<ListedFile>> find_entries(const std::filesystem::path& folder,
                                                    DWORD* error = nullptr) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !real_folder(attributes)) return std::nullopt;
  const std::wstring pattern = join_windows_path(folder.native(), L"*");
  WIN32_FIND_DATAW data;
  const FindHandle find(
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (error != nullptr && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) *error = code;
    return std::nullopt;
  }
  std::vector<ListedFile> entries;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(
        {std::filesystem::path(join_windows_path(folder.native(), name)), data.dwFileAttributes});
  } while (FindNextFileW(find.get(), &data));
  return entries;
}

// Whether a link to a folder (a junction or a symbolic link) is in the folder or a folder below it.
bool holds_folder_link(const std::filesystem::path& folder) {
  const std::optional<std::vector<ListedFile>> entries = find_entries(folder);
  return entries && std::ranges::any_of(*entries, [](const ListedFile& entry) {
           if (real_folder(entry.attributes)) return holds_folder_link(entry.path);
           return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
         });
}

// Deletes what is in the folder, then the folder; a link (a junction or a symbolic link) is removed itself,
// never followed. Names in `left` what stays.
void remove_folder_tree(const std::filesystem::path& folder, std::vector<RemovalRefusal>& left) {
  const std::size_t named_before = left.size();
  DWORD listing_error = ERROR_SUCCESS;
  if (const std::optional<std::vector<ListedFile>> entries = find_entries(folder, &listing_error)) {
    for (const ListedFile& entry : *entries) {
      if (real_folder(entry.attributes)) {
        remove_folder_tree(entry.path, left);
        continue;
      }
      const bool removed = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)
                               ? RemoveDirectoryW(entry.path.c_str())
                               : DeleteFileW(entry.path.c_str());
      if (!removed) left.push_back({entry.path, windows_error_text(GetLastError())});
    }
  }
  if (RemoveDirectoryW(folder.c_str())) return;
  const DWORD error = GetLastError();
  // A folder that only still holds what is named above is not named again.
  if (error == ERROR_DIR_NOT_EMPTY && listing_error == ERROR_SUCCESS && left.size() > named_before) return;
  left.push_back({folder, windows_error_text(listing_error != ERROR_SUCCESS ? listing_error : error)});
}

}  // namespace

std::string browser_host_key(Browser browser) {
  std::string key(browser_key(browser));
  key += '\\';
  key += kHostName;
  return key;
}

bool absolute_windows_path(std::wstring_view path) {
  if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) return true;
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2])) {
    return true;
  }
  // \\server\share
  if (path.size() < 2 || !separator(path[0]) || !separator(path[1])) return false;
  std::wstring_view rest = path.substr(2);
  const std::size_t server_end = std::find_if(rest.begin(), rest.end(), separator) - rest.begin();
  if (server_end == 0 || server_end == rest.size()) return false;
  rest.remove_prefix(server_end + 1);
  return !rest.empty() && !separator(rest.front());
}

SetupLanguage language_from_ui_language(std::uint16_t language_id) {
  switch (language_id & 0x3ff) {
    case 0x07:
      return SetupLanguage::kDe;
    case 0x0a:
      return SetupLanguage::kEs;
    case 0x0c:
      return SetupLanguage::kFr;
    case 0x10:
      return SetupLanguage::kIt;
    case 0x13:
      return SetupLanguage::kNl;
    case 0x15:
      return SetupLanguage::kPl;
    default:
      return SetupLanguage::kEn;
  }
}

std::wstring join_windows_path(std::wstring left, std::wstring_view right) {
  if (left.empty() || !separator(left.back())) left += L'\\';
  left += right;
  return left;
}

DeferredRemoval deferred_removal(const PendingRemovals& pending, std::wstring_view system_folder) {
  // ping by its full path: found first in the shell's own folder or on a PATH of the user's, another ping
  // would run instead, and without the wait.
  DeferredRemoval removal{L"\"%KR_PING%\" -n 4 127.0.0.1 >nul",
                          {{L"KR_PING", join_windows_path(std::wstring(system_folder), L"ping.exe")}}};
  const auto name = [&removal](std::wstring variable, const std::filesystem::path& path) {
    removal.command += L"\"%" + variable + L"%\"";
    removal.variables.push_back({std::move(variable), shell_path(path)});
  };
  for (std::size_t n = 0; n < pending.files.size(); ++n) {
    removal.command += L" & del /f /q ";
    name(L"KR_DEL_" + std::to_wstring(n + 1), pending.files[n]);
  }
  if (pending.folder) {
    removal.command += L" & rmdir /s /q ";
    name(L"KR_DEL_DIR", *pending.folder);
  }
  return removal;
}

std::wstring deferred_removal_environment(
    const std::function<std::optional<std::wstring>(const wchar_t*)>& lookup,
    const std::vector<ShellVariable>& variables) {
  std::vector<ShellVariable> entries;
  // What cmd needs to run; any other variable a user's folder name might call up is absent.
  for (const wchar_t* kept : {L"SystemRoot", L"windir", L"PATH", L"PATHEXT"}) {
    if (const std::optional<std::wstring> value = lookup(kept)) entries.push_back({kept, *value});
  }
  entries.insert(entries.end(), variables.begin(), variables.end());
  // Sorted by name without regard to case, as CreateProcess asks of a block it is given.
  std::ranges::stable_sort(entries, [](const ShellVariable& a, const ShellVariable& b) {
    return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const ShellVariable& entry : entries) {
    block.append(entry.name).append(L"=").append(entry.value).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

namespace {

// The name of the mutex that marks a run of the installer, by its process id.
std::wstring setup_run_name(DWORD process_id) {
  return L"Local\\com.kestrova.core.setup-run-" + std::to_wstring(process_id);
}

// Whether the process is an install or uninstall of this user, which runs the program without being a host.
bool another_setup_run(DWORD process_id) {
  const HANDLE marker = OpenMutexW(SYNCHRONIZE, FALSE, setup_run_name(process_id).c_str());
  if (marker == nullptr) return false;
  CloseHandle(marker);
  return true;
}

// Whether the path is the folder or inside it.
bool inside_folder(std::wstring_view path, std::wstring_view folder) {
  while (!folder.empty() && separator(folder.back())) folder.remove_suffix(1);
  if (path.size() < folder.size()) return false;
  const bool same_start = CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                               static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
  return same_start && (path.size() == folder.size() || separator(path[folder.size()]));
}

}  // namespace

std::wstring shell_start_folder(const std::optional<std::filesystem::path>& temp,
                                const std::optional<std::filesystem::path>& removed,
                                std::wstring_view system_folder) {
  if (!temp) return std::wstring(system_folder);
  std::wstring_view candidate = temp->native();
  while (candidate.size() > 3 && separator(candidate.back())) candidate.remove_suffix(1);
  const DWORD attributes = GetFileAttributesW(std::wstring(candidate).c_str());
  // A current folder must leave room for its separator and NUL within MAX_PATH.
  const bool usable = candidate.size() < MAX_PATH - 2 && attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Started in the folder it is to remove, the shell would hold it and could not.
  if (!usable || (removed && inside_folder(candidate, removed->native()))) return std::wstring(system_folder);
  return std::wstring(candidate);
}

std::wstring deferred_removal_folder(const std::optional<std::wstring>& system_root_value) {
  return join_windows_path(system_root(system_root_value), L"System32");
}

std::wstring deferred_removal_command_line(const std::optional<std::wstring>& system_root_value,
                                           std::wstring_view command) {
  const std::wstring shell = join_windows_path(deferred_removal_folder(system_root_value), L"cmd.exe");
  // /d: no AutoRun command of the user's runs inside; /v:off: "!" in a path stays text whatever the
  // user's setting; /s with the command in quotes: cmd takes off exactly those two quotes.
  std::wstring line = L"\"" + shell + L"\" /d /v:off /s /c \"";
  line += command;
  line += L'"';
  return line;
}

Result<std::wstring> sign_in_removal_command(const std::vector<std::filesystem::path>& files,
                                             const std::optional<std::filesystem::path>& folder,
                                             const std::optional<std::wstring>& system_root_value) {
  std::wstring command;
  const auto add = [&command](std::wstring_view action, const std::filesystem::path& path) {
    command += (command.empty() ? L"" : L" & ") + std::wstring(action) + L" \"" + shell_path(path) + L"\"";
  };
  for (const std::filesystem::path& file : files) add(L"del /f /q", file);
  if (folder) add(L"rmdir", *folder);
  if (command.find(L'%') != std::wstring::npos) {
    return std::unexpected(
        "un « % » dans le chemin, que cmd.exe lirait comme une variable, empêche de l'effacer à la prochaine "
        "ouverture de session");
  }
  std::wstring line = deferred_removal_command_line(system_root_value, command);
  // Windows runs a RunOnce command of at most MAX_PATH characters.
  if (line.size() > MAX_PATH) {
    return std::unexpected("chemin trop long pour l'effacer à la prochaine ouverture de session");
  }
  return line;
}

const SetupFileNames& WindowsSetupPlatform::file_names() const {
  return kFileNames;
}

const CredentialStoreWording& WindowsSetupPlatform::credential_store_wording() const {
  return kVaultWording;
}

Result<std::filesystem::path> WindowsSetupPlatform::user_data_folder(SetupMode mode) {
  std::optional<std::filesystem::path> local;
  if (std::optional<std::wstring> value = environment_value(L"LOCALAPPDATA");
      value && absolute_windows_path(*value)) {
    local = std::filesystem::path(std::move(*value));
  }
  if (mode == SetupMode::kUninstall) {
    if (std::optional<std::filesystem::path> registered = registered_user_folder()) {
      // The installed program of LOCALAPPDATA removes its own install; any other program, the one the
      // uninstall entry names, wherever LOCALAPPDATA now leads (it may have changed since the install).
      const Result<std::filesystem::path> running = running_program();
      const std::optional<std::filesystem::path> program = running ? canonical(*running) : std::nullopt;
      const bool own_install =
          program && local && program == canonical(*local / kProductName / kFileNames.program);
      if (!own_install) return *registered;
    }
  }
  if (!local) return std::unexpected(std::string(kUserFolderMissing));
  return *local;
}

std::optional<std::filesystem::path> WindowsSetupPlatform::registered_user_folder() {
  const std::optional<std::wstring> location = read_user_registry_text(kUninstallEntryKey, "InstallLocation");
  if (!location || !absolute_windows_path(*location)) return std::nullopt;
  // An entry edited to name any other folder names no install.
  const std::filesystem::path folder(*location);
  if (folder.filename() != std::filesystem::path(kProductName)) return std::nullopt;
  return folder.parent_path();
}

std::shared_ptr<void> WindowsSetupPlatform::lock_setup(const std::filesystem::path&) {
  // Tells the other runs, for as long as this one lives, that it is no browser's host; taken before the
  // wait, so that a run waiting here is known as one too.
  if (run_marker_ == nullptr) {
    run_marker_ = CreateMutexW(nullptr, FALSE, setup_run_name(GetCurrentProcessId()).c_str());
  }
  // One name for the user's session: every install and uninstall of this user waits for the one before.
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\com.kestrova.core.setup");
  if (mutex == nullptr) return nullptr;
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return nullptr;
  }
  return std::shared_ptr<void>(mutex, [](HANDLE held) {
    ReleaseMutex(held);
    CloseHandle(held);
  });
}

bool WindowsSetupPlatform::removes_after_exit() const {
  return true;
}

std::optional<std::filesystem::path> WindowsSetupPlatform::temp_folder() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Newer systems give a process running as SYSTEM its own folder through GetTempPath2W.
  GetTempPath2 get_temp_path = nullptr;
  if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    get_temp_path =
        reinterpret_cast<GetTempPath2>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetTempPath2W")));
  }
  if (get_temp_path == nullptr) get_temp_path = &GetTempPathW;
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = get_temp_path(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length >= folder.size()) return std::nullopt;
  folder.resize(length);
  return std::filesystem::path(std::move(folder));
}

std::uint32_t WindowsSetupPlatform::process_id() {
  return GetCurrentProcessId();
}

Result<std::filesystem::path> WindowsSetupPlatform::running_program() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return last_error();
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(std::move(path));
    }
    if (path.size() >= 32'768) return std::unexpected(windows_error_text(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

Result<void> WindowsSetupPlatform::create_folders(const std::filesystem::path& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !parent.empty()) {
      if (Result<void> made = create_folders(parent); !made) return made;
      if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
      error = GetLastError();
    }
  }
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  return std::unexpected(windows_error_text(error));
}

std::optional<std::filesystem::path> WindowsSetupPlatform::canonical(const std::filesystem::path& path) {
  const Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring resolved(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < resolved.size()) {
      resolved.resize(length);
      return std::filesystem::path(std::move(resolved));
    }
    resolved.resize(length + 1);
  }
}

bool WindowsSetupPlatform::exists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

bool WindowsSetupPlatform::is_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Any file may be run, as far as the installer cares.
FileKind WindowsSetupPlatform::file_kind(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::kNone;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kOther : FileKind::kProgram;
}

bool WindowsSetupPlatform::program_runs_elsewhere(const std::filesystem::path& folder) {
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  // A process keeps the name its program had when it started, the path the browser ran, whatever became
  // of the file since.
  const std::wstring prefix = folder.native() + L'\\';
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || another_setup_run(entry.th32ProcessID)) continue;
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.valid()) continue;
    std::wstring image(32'768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) continue;
    image.resize(length);
    if (image.size() > prefix.size() &&
        CompareStringOrdinal(image.data(), static_cast<int>(prefix.size()), prefix.data(),
                             static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

bool WindowsSetupPlatform::held_by_another(const std::filesystem::path& path) {
  // Every sharing allowed: only a handle that refuses deletion to others stands in the way. The running
  // program's own image lets it be deleted as far as sharing goes.
  const Handle file(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !file.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

Result<void> WindowsSetupPlatform::delete_file(const std::filesystem::path& path) {
  // A link to a folder (a junction or a symbolic link) goes as a folder does; the folder it names stays.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!(folder_link ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) return last_error();
  return {};
}

Result<void> WindowsSetupPlatform::rename_replacing(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

Result<void> WindowsSetupPlatform::copy_program(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0)) return last_error();
  return {};
}

Result<void> WindowsSetupPlatform::write_file(const std::filesystem::path& path, std::string_view bytes) {
  const Handle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::optional<std::vector<FolderEntry>>> WindowsSetupPlatform::list_folder(
    const std::filesystem::path& folder) {
  DWORD error = ERROR_SUCCESS;
  std::optional<std::vector<ListedFile>> listed = find_entries(folder, &error);
  if (!listed) {
    if (error == ERROR_SUCCESS) return std::nullopt;
    return std::unexpected(windows_error_text(error));
  }
  std::vector<FolderEntry> entries;
  for (ListedFile& entry : *listed) {
    const bool folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(
        {std::move(entry.path), real_folder(entry.attributes), folder && !real_folder(entry.attributes)});
  }
  return entries;
}

Result<std::optional<std::string>> WindowsSetupPlatform::read_file(const std::filesystem::path& path) {
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(windows_error_text(error));
  }
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (true) {
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_error();
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

std::vector<RemovalRefusal> WindowsSetupPlatform::remove_tree(const std::filesystem::path& folder) {
  std::vector<RemovalRefusal> left;
  remove_folder_tree(folder, left);
  return left;
}

Result<Removal> WindowsSetupPlatform::remove_empty_folder(const std::filesystem::path& folder) {
  const auto absent = [](DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  };
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return absent(GetLastError()) ? Removal::kAbsent : Removal::kRefused;
  // Started in it (a shortcut's "Start in"), this process would hold it itself.
  std::wstring current(MAX_PATH + 1, L'\0');
  current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
  if (inside_folder(current, folder.native())) {
    std::wstring system(MAX_PATH + 1, L'\0');
    system.resize(GetSystemDirectoryW(system.data(), static_cast<DWORD>(system.size())));
    (void)SetCurrentDirectoryW(system.c_str());
  }
  if (RemoveDirectoryW(folder.c_str())) return Removal::kRemoved;
  const DWORD error = GetLastError();
  // Only a real folder is left to the shell: a file in its place is not ours, and the "rmdir /s" of a link
  // standing for it, which stays when it cannot go itself, would empty the folder it leads to; so would
  // Wine's of a folder that still holds a link.
  if (!real_folder(attributes) || holds_folder_link(folder)) return Removal::kAbsent;
  if (absent(error)) return Removal::kAbsent;
  // Another process works in it, or holds it open, for as long as it likes.
  return error == ERROR_SHARING_VIOLATION ? Removal::kHeld : Removal::kRefused;
}

std::optional<std::string> WindowsSetupPlatform::register_browser_host(
    Browser browser, const std::filesystem::path& manifest_path, std::string_view) {
  return write_user_registry_value(browser_host_key(browser), std::nullopt, path_text(manifest_path));
}

std::optional<std::filesystem::path> WindowsSetupPlatform::browser_host_file(Browser) {
  return std::nullopt;
}

bool WindowsSetupPlatform::in_browser_folder(const std::filesystem::path&) {
  return false;
}

std::optional<std::string> WindowsSetupPlatform::remove_browser_host(Browser browser) {
  return registry_erase_failure(browser_host_key(browser));
}

std::optional<std::string> WindowsSetupPlatform::write_uninstall_entry(
    std::span<const UninstallValue> values) {
  for (const UninstallValue& value : values) {
    if (std::optional<std::string> refused =
            write_user_registry_value(kUninstallEntryKey, value.name, registry_value(value.value))) {
      return refused;
    }
  }
  return std::nullopt;
}

std::optional<std::string> WindowsSetupPlatform::remove_uninstall_entry() {
  return registry_erase_failure(kUninstallEntryKey);
}

std::string WindowsSetupPlatform::uninstall_entry_place() {
  return "HKEY_CURRENT_USER\\" + std::string(kUninstallEntryKey);
}

std::shared_ptr<SecretStore> WindowsSetupPlatform::secret_store() {
  return build_secret_store().store;
}

SetupLanguage WindowsSetupPlatform::user_language() {
  return language_from_ui_language(GetUserDefaultUILanguage());
}

void WindowsSetupPlatform::show_message(std::string_view text, bool failed) {
  // The texts are the program's own UTF-8, so they always convert.
  const std::wstring units = wide_from_utf8(text).value_or(std::wstring());
  (void)FreeConsole();
  (void)MessageBoxW(nullptr, units.c_str(), L"Kestrova",
                    MB_OK | MB_SETFOREGROUND | (failed ? MB_ICONERROR : MB_ICONINFORMATION));
}

WindowsSetupPlatform::~WindowsSetupPlatform() {
  if (run_marker_ != nullptr) CloseHandle(run_marker_);
  // A shell readied and never let go must not wait for ever.
  if (shell_.hProcess != nullptr) {
    TerminateProcess(shell_.hProcess, 1);
    CloseHandle(shell_.hThread);
    CloseHandle(shell_.hProcess);
  }
}

Result<void> WindowsSetupPlatform::can_remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                                         const std::optional<std::filesystem::path>& folder) {
  return write_sign_in_removal(files, folder, false);
}

Result<void> WindowsSetupPlatform::remove_at_sign_in(const std::vector<std::filesystem::path>& files,
                                                     const std::optional<std::filesystem::path>& folder) {
  return write_sign_in_removal(files, folder, true);
}

Result<void> WindowsSetupPlatform::write_sign_in_removal(const std::vector<std::filesystem::path>& files,
                                                         const std::optional<std::filesystem::path>& folder,
                                                         bool write) {
  const Result<std::wstring> command =
      sign_in_removal_command(files, folder, environment_value(L"SystemRoot"));
  if (!command) return std::unexpected(command.error());
  // Opened for writing whether or not it is written to: a key the user may not write refuses the opening.
  HKEY key = nullptr;
  LSTATUS written = RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(kRunOnceKey).c_str(), 0, nullptr, 0,
                                    KEY_SET_VALUE, nullptr, &key, nullptr);
  if (written == ERROR_SUCCESS) {
    if (write) {
      const std::wstring name = L"kestrova-a-supprimer-" + std::to_wstring(GetCurrentProcessId());
      written = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command->c_str()),
                               static_cast<DWORD>((command->size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  if (written != ERROR_SUCCESS) return std::unexpected(std::string(kRegistryWriteRefused));
  return {};
}

Result<void> WindowsSetupPlatform::start_deferred_removal(const PendingRemovals& pending) {
  const std::optional<std::wstring> root = environment_value(L"SystemRoot");
  const std::wstring system_folder = deferred_removal_folder(root);
  const DeferredRemoval removal = deferred_removal(pending, system_folder);
  std::wstring command_line = deferred_removal_command_line(root, removal.command);
  std::wstring environment = deferred_removal_environment(environment_value, removal.variables);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  const Handle output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
  const Handle error(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  if (!input.valid() || !output.valid() || !error.valid()) return last_shell_error();
  // The shell inherits these three and nothing else of ours: an output pipe of our caller that it held
  // would stay open through its wait.
  std::array<HANDLE, 3> handles = {input.get(), output.get(), error.get()};
  const HandleList inherited(handles);
  if (!inherited.valid()) return last_shell_error();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = inherited.get();
  const std::wstring folder = shell_start_folder(temp_folder(), pending.folder, system_folder);
  // Suspended until the message has been seen: a shell that cannot start is known before it tells the
  // outcome, and one that starts deletes nothing while the message is up.
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT |
                          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                      environment.data(), folder.c_str(), &startup.StartupInfo, &process)) {
    return last_shell_error();
  }
  shell_ = process;
  return {};
}

void WindowsSetupPlatform::release_deferred_removal() {
  if (shell_.hProcess == nullptr) return;
  if (ResumeThread(shell_.hThread) == static_cast<DWORD>(-1)) TerminateProcess(shell_.hProcess, 1);
  CloseHandle(shell_.hThread);
  CloseHandle(shell_.hProcess);
  shell_ = {};
}

std::unique_ptr<SetupPlatform> make_setup_platform() {
  return std::make_unique<WindowsSetupPlatform>();
}

}  // namespace kr
