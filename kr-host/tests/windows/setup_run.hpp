// Runs the program as a user would, in an environment of the caller's choice, and answers the message box it
// shows: its text is read off the box, its icon compared with the system's, and its OK button pressed.
//
// Traps: a child's display language follows the Unix environment of the Wine process that starts it, never
// the Windows environment it is given.
#pragma once

#include "platform/windows/wide_text.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr::test {

enum class BoxIcon { kError, kInformation };

struct SetupOutcome {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = STILL_ACTIVE;
  std::optional<std::string> box_text;  // none when no message box came up
  std::optional<BoxIcon> icon;
  // Whether the program was still attached to this process's console while its box was up (none when this
  // process has no console).
  std::optional<bool> on_console_with_box;
  // The removal shells (cmd.exe) it left running when it ended.
  int shells = 0;
};

// How the program is started.
struct SetupStart {
  // Its current folder; this process's own when none.
  std::optional<std::filesystem::path> current_folder = std::nullopt;
  // Its standard output and error, an inheritable handle of this process; none: this process's own.
  HANDLE output = nullptr;
  // Returns only once the shells it left have ended.
  bool wait_for_shells = false;
};

// Variables to set, or with no value to remove, in a copy of this process's environment.
using EnvironmentChanges = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

namespace setup_run_detail {

struct BoxSearch {
  DWORD process_id;
  HWND found = nullptr;
};

inline BOOL CALLBACK find_box(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<BoxSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[16] = {};
  wchar_t caption[16] = {};
  GetClassNameW(window, class_name, 16);
  GetWindowTextW(window, caption, 16);
  if (owner == search.process_id && std::wstring_view(class_name) == L"#32770" &&
      std::wstring_view(caption) == L"Kestrova") {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

// Whether the box's icon control shows the system's icon, compared pixel by pixel with the icon drawn here
// on the same background (the handle itself belongs to the other process).
inline bool shows_icon(HWND box, LPCWSTR which) {
  const HWND control = GetDlgItem(box, 0x440);
  RECT rect;
  if (control == nullptr || !GetWindowRect(control, &rect)) return false;
  const int width = GetSystemMetrics(SM_CXICON);
  const int height = GetSystemMetrics(SM_CYICON);
  const HDC screen = GetDC(nullptr);
  const HDC shown = CreateCompatibleDC(screen);
  const HDC drawn = CreateCompatibleDC(screen);
  const HBITMAP shown_bitmap = CreateCompatibleBitmap(screen, width, height);
  const HBITMAP drawn_bitmap = CreateCompatibleBitmap(screen, width, height);
  SelectObject(shown, shown_bitmap);
  SelectObject(drawn, drawn_bitmap);
  BitBlt(shown, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  const HBRUSH background = CreateSolidBrush(GetPixel(shown, 0, 0));
  const RECT all{0, 0, width, height};
  FillRect(drawn, &all, background);
  DrawIcon(drawn, 0, 0, LoadIconW(nullptr, which));
  bool same = true;
  for (int y = 0; y < height && same; ++y) {
    for (int x = 0; x < width && same; ++x) same = GetPixel(shown, x, y) == GetPixel(drawn, x, y);
  }
  DeleteObject(background);
  DeleteDC(shown);
  DeleteDC(drawn);
  DeleteObject(shown_bitmap);
  DeleteObject(drawn_bitmap);
  ReleaseDC(nullptr, screen);
  return same;
}

inline void answer_box(HWND box, SetupOutcome& outcome) {
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  outcome.box_text = utf8_from_wide_lossy(text);
  // Drawn a moment after the box comes up. 32513 and 32516: the system's error and information icons.
  for (int attempt = 0; attempt < 40 && !outcome.icon; ++attempt) {
    if (shows_icon(box, MAKEINTRESOURCEW(32513))) {
      outcome.icon = BoxIcon::kError;
    } else if (shows_icon(box, MAKEINTRESOURCEW(32516))) {
      outcome.icon = BoxIcon::kInformation;
    } else {
      Sleep(50);
    }
  }
  SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
}

inline std::optional<bool> on_console(DWORD process_id) {
  DWORD ids[64];
  const DWORD count = GetConsoleProcessList(ids, 64);
  if (count == 0 || count > 64) return std::nullopt;
  return std::find(ids, ids + count, process_id) != ids + count;
}

// The command shells that the process `parent` started and that still run, opened for waiting.
inline std::vector<HANDLE> shells_of(DWORD parent) {
  std::vector<HANDLE> shells;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return shells;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, L"cmd.exe") != 0) continue;
    if (const HANDLE shell = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) shells.push_back(shell);
  }
  CloseHandle(snapshot);
  return shells;
}

inline bool same_name(std::wstring_view entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.c_str(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace setup_run_detail

// A copy of this process's environment block with the changes, the last change of a name winning.
inline std::wstring environment_block(const EnvironmentChanges& changes) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const bool changed = std::ranges::any_of(
        changes, [&](const auto& change) { return setup_run_detail::same_name(text, change.first); });
    if (!changed) entries.emplace_back(text);
  }
  FreeEnvironmentStringsW(block);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [name, value] = changes[i];
    const bool overridden = std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(i) + 1, changes.end(),
                                        [&](const auto& later) { return later.first == name; });
    if (value && !overridden) entries.push_back(name + L"=" + *value);
  }
  std::wstring joined;
  for (const std::wstring& entry : entries) joined += entry + L'\0';
  joined += L'\0';
  return joined;
}

// Runs the program and waits up to a minute for its end, answering its message box if one comes up.
inline SetupOutcome run_setup(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                              const EnvironmentChanges& changes, const SetupStart& how = {}) {
  std::wstring command_line = L"\"" + program.native() + L"\"";
  for (const std::wstring& arg : args) command_line += L" " + arg;
  std::wstring env = environment_block(changes);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (how.output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = how.output;
    startup.hStdError = how.output;
  }
  PROCESS_INFORMATION process{};
  SetupOutcome outcome;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, how.output != nullptr,
                      CREATE_UNICODE_ENVIRONMENT, env.data(),
                      how.current_folder ? how.current_folder->c_str() : nullptr, &startup, &process)) {
    return outcome;
  }
  outcome.started = true;
  CloseHandle(process.hThread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    setup_run_detail::BoxSearch search{process.dwProcessId};
    EnumWindows(setup_run_detail::find_box, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr && !outcome.box_text) {
      outcome.on_console_with_box = setup_run_detail::on_console(process.dwProcessId);
      setup_run_detail::answer_box(search.found, outcome);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timed_out = true;
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
      break;
    }
  }
  GetExitCodeProcess(process.hProcess, &outcome.exit_code);
  // Looked for while its handle keeps its process id from being given to another.
  const std::vector<HANDLE> shells = setup_run_detail::shells_of(process.dwProcessId);
  CloseHandle(process.hProcess);
  outcome.shells = static_cast<int>(shells.size());
  for (const HANDLE shell : shells) {
    if (how.wait_for_shells) WaitForSingleObject(shell, 60'000);
    CloseHandle(shell);
  }
  return outcome;
}

}  // namespace kr::test
