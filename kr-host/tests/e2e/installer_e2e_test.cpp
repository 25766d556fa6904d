// The built program as installer and uninstaller, run as its own process with HOME, the XDG folders and
// TMPDIR in a fresh temporary folder, no display, and the session bus of a throwaway keyring (so the user's
// own keyring is never touched). Dialogs are fake zenity and kdialog scripts that record their arguments.
#include "../keyring_control.hpp"
#include "../keyring_session.hpp"
#include "../message_lines.hpp"
#include "allow_list.hpp"
#include "installer/icon.hpp"
#include "installer/setup_arguments.hpp"
#include "installer/setup_messages.hpp"
#include "platform/linux/linux_setup_platform.hpp"
#include "vault.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>

namespace kr {
namespace {

namespace fs = std::filesystem;
using test::named_lines;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

const fs::path kBinary = KR_CORE_BINARY;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Texts and the null-ended list of pointers to them that exec takes.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

const CredentialStoreWording& keyring_wording() {
  static const LinuxSetupPlatform platform(process_environment());
  return platform.credential_store_wording();
}

std::string message(SetupMode mode, SetupLanguage language,
                    std::optional<std::string> failure = std::nullopt) {
  return setup_message(mode, language, failure, keyring_wording()) + "\n";
}

// An uninstall refused before it touched anything.
std::string refused_message(SetupLanguage language, std::string failure) {
  SetupReport report;
  report.failure = std::move(failure);
  report.touched = false;
  return setup_message(SetupMode::kUninstall, language, report, keyring_wording()) + "\n";
}

class InstallerE2e : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Detached children of the program become ours, so that none can go unnoticed.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kr-installer-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"home", "config", "tmp", "bin", "run"}) fs::create_directories(root_ / folder);
    env_ = {
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
    };
  }

  void TearDown() override {
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the program is still there";
    fs::remove_all(root_);
  }

  // With a space and a dollar sign, so that every quoting shows.
  fs::path data_home() const { return root_ / "user data $x"; }
  fs::path folder() const { return data_home() / "Kestrova"; }
  fs::path installed() const { return folder() / "kestrova-core"; }

  Outcome run(const fs::path& program, std::vector<std::string> args,
              const std::vector<std::pair<int, int>>& extra_fds = {}) {
    const pid_t pid = start(program, std::move(args), extra_fds);
    return finish(pid);
  }
  Outcome run(std::vector<std::string> args) { return run(kBinary, std::move(args)); }
  // As a user whom a folder's mode binds: root runs without overriding file permissions.
  Outcome run_as_user(const fs::path& program, std::vector<std::string> args) {
    if (::geteuid() != 0) return run(program, std::move(args));
    args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", program.string()});
    return run("/usr/bin/setpriv", std::move(args));
  }

  pid_t start(const fs::path& program, std::vector<std::string> args,
              const std::vector<std::pair<int, int>>& extra_fds = {}) {
    const ExecStrings argv = arguments(program, std::move(args));
    const ExecStrings envp = environment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : extra_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto [out, err] = next_outputs();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    outputs_[pid] = {out, err};
    return pid;
  }

  static ExecStrings arguments(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return ExecStrings(std::move(args));
  }
  ExecStrings environment() const {
    std::vector<std::string> texts;
    for (const auto& [name, value] : env_) texts.push_back(name + "=" + value);
    return ExecStrings(std::move(texts));
  }
  // Where the next run's standard output and error go.
  std::pair<fs::path, fs::path> next_outputs() {
    const int n = ++runs_;
    return {root_ / ("stdout-" + std::to_string(n)), root_ / ("stderr-" + std::to_string(n))};
  }

#if defined(__x86_64__)
  // As run, under a seccomp filter that refuses the removal of every folder with EACCES, as a security
  // module's rule may: no file system refuses that alone on demand.
  Outcome run_refusing_folder_removal(const fs::path& program, std::vector<std::string> args) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rmdir, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 2),
        // The flags, the third argument: its low half on this little-endian machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_REMOVEDIR, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    const sock_fprog refusal{static_cast<unsigned short>(std::size(filter)), filter};
    const ExecStrings argv = arguments(program, std::move(args));
    const ExecStrings envp = environment();
    const auto [out, err] = next_outputs();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int to_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int to_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || to_out < 0 || to_err < 0 || ::dup2(in, 0) < 0 || ::dup2(to_out, 1) < 0 ||
          ::dup2(to_err, 2) < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &refusal) != 0) {
        ::_exit(126);
      }
      ::execve(program.c_str(), argv.get(), envp.get());
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    outputs_[pid] = {out, err};
    return finish(pid);
  }
#endif

  Outcome finish(pid_t pid) {
    Outcome outcome;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto [out, err] = outputs_.at(pid);
    outcome.out = read(out);
    outcome.err = read(err);
    return outcome;
  }

  // A dialog tool that writes its arguments, one per line as NUL-terminated pieces, to <name>.args.
  void fake_dialog(const std::string& name) {
    const fs::path script = root_ / "bin" / name;
    write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> dialog_args(const std::string& name) {
    const std::string text = read(root_ / "bin" / (name + ".args"));
    std::vector<std::string> args;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  // Every allowed id of this build (the test build may add the real-browser test's extension).
  std::string manifest_text() const {
    std::string origins;
    for (const std::string& id : allowed_extension_ids()) {
      if (!origins.empty()) origins += ",\n";
      origins += "    \"chrome-extension://" + id + "/\"";
    }
    return "{\n"
           "  \"name\": \"com.kestrova.core\",\n"
           "  \"description\": \"Kestrova\",\n"
           "  \"path\": \"" +
           installed().string() +
           "\",\n"
           "  \"type\": \"stdio\",\n"
           "  \"allowed_origins\": [\n" +
           origins +
           "\n"
           "  ]\n"
           "}";
  }

  std::vector<fs::path> browser_manifests() const {
    std::vector<fs::path> paths;
    for (const char* browser :
         {"google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge", "chromium"}) {
      paths.push_back(root_ / "config" / browser / "NativeMessagingHosts/com.kestrova.core.json");
    }
    return paths;
  }

  fs::path desktop_entry() const {
    return data_home() / "applications/kestrova-uninstall.desktop";
  }
  fs::path receipt() const {
    return folder() / "kestrova-installation.txt";
  }
  // Where the uninstall sets the program aside until the entry that runs it went.
  fs::path program_aside() const {
    return data_home() / ".kestrova-core.a-supprimer";
  }

  // The message of an uninstall that stopped short for what its next run passes over, naming what stays for
  // that run.
  std::string stopped_short(SetupLanguage language, const std::string& passed_over,
                            bool receipt_stays = false) const {
    SetupReport report;
    report.failure = installed().string() + "\n" + (receipt_stays ? receipt().string() + "\n" : "") +
                     (folder() / "kestrova.png").string() + "\n" + desktop_entry().string();
    report.passed_over = passed_over;
    return setup_message(SetupMode::kUninstall, language, report, keyring_wording()) + "\n";
  }

  // What a rerun of the README's command needs is all there, and the icon its entry shows.
  void expect_rerun_possible() const {
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_TRUE(fs::exists(folder() / "kestrova.png"));
    EXPECT_TRUE(fs::exists(receipt()));
    EXPECT_TRUE(fs::exists(desktop_entry()));
  }
  void expect_rerun_possible_but_the_receipt() const {
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_TRUE(fs::exists(folder() / "kestrova.png"));
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_TRUE(fs::exists(desktop_entry()));
  }
  void expect_all_gone() const {
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
  std::map<pid_t, std::pair<fs::path, fs::path>> outputs_;
};

TEST_F(InstallerE2e, InstallWritesProgramManifestsIconsAndTheDesktopEntry) {
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Kestrova is installed.\n\nGo back to the extension and click “Check the installation”.\n"
            "If nothing changes, close all your browser windows, then open it again.\n");

  EXPECT_EQ(read(installed()), read(kBinary));
  EXPECT_EQ(::access(installed().c_str(), X_OK), 0);
  EXPECT_EQ(read(folder() / "com.kestrova.core.json"), manifest_text());
  for (const fs::path& manifest : browser_manifests()) EXPECT_EQ(read(manifest), manifest_text()) << manifest;
  const std::string icon = read(folder() / "kestrova.ico");
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  EXPECT_EQ(icon, build_icon_file());
  EXPECT_EQ(read(folder() / "kestrova.png"), build_icon_png(48));

  const std::string program = installed().string();
  const std::string quoted =
      "\"" + (folder().string().insert(folder().string().find('$'), "\\\\")) + "/kestrova-core\"";
  EXPECT_EQ(read(desktop_entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestrova\n"
            "X-Kestrova-DisplayVersion=4.0.0\n"
            "X-Kestrova-Publisher=Orvane\n"
            "Icon=" +
                folder().string() +
                "/kestrova.png\n"
                "X-Kestrova-InstallLocation=" +
                folder().string() +
                "\n"
                "Exec=" +
                quoted +
                " --uninstall\n"
                "X-Kestrova-QuietUninstallString=" +
                quoted +
                " --uninstall --quiet\n"
                "X-Kestrova-URLInfoAbout=https://kestrova.app/\n"
                "X-Kestrova-HelpLink=https://kestrova.app/contact\n"
                "X-Kestrova-NoModify=1\n"
                "X-Kestrova-NoRepair=1\n"
                "NoDisplay=true\n");
  EXPECT_THAT(outcome.err, testing::Not(testing::HasSubstr(program)));
  // Nothing but the named files: no temporary file is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder()))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_THAT(names, ElementsAre("com.kestrova.core.json", "kestrova-core", "kestrova-installation.txt",
                                 "kestrova.ico", "kestrova.png"));
  std::string listed;
  for (const fs::path& manifest : browser_manifests()) listed += manifest.string() + "\n";
  EXPECT_EQ(read(receipt()), listed);
}

TEST_F(InstallerE2e, TheInstalledProgramRewritesAllButItself) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  struct stat before {};
  ASSERT_EQ(::stat(installed().c_str(), &before), 0);
  fs::remove(browser_manifests()[1]);
  fs::remove(desktop_entry());
  EXPECT_EQ(run(installed(), {"--quiet"}).code, 0);
  struct stat after {};
  ASSERT_EQ(::stat(installed().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(folder() / "kestrova-core.ancien"));
  EXPECT_EQ(read(browser_manifests()[1]), manifest_text());
  EXPECT_TRUE(fs::exists(desktop_entry()));
}

TEST_F(InstallerE2e, WithoutXdgVariablesTheHomeFolderIsUsed) {
  env_.erase("XDG_DATA_HOME");
  env_["XDG_CONFIG_HOME"] = "relative/config";
  EXPECT_EQ(run({"--quiet"}).code, 0);
  const fs::path home = root_ / "home";
  EXPECT_TRUE(fs::exists(home / ".local/share/Kestrova/kestrova-core"));
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/kestrova-uninstall.desktop"));
  EXPECT_TRUE(fs::exists(home / ".config/chromium/NativeMessagingHosts/com.kestrova.core.json"));
  EXPECT_EQ(run({"--uninstall", "--quiet"}).code, 0);
  EXPECT_FALSE(fs::exists(home / ".local/share/Kestrova"));
  EXPECT_FALSE(fs::exists(home / ".config/chromium/NativeMessagingHosts/com.kestrova.core.json"));
}

TEST_F(InstallerE2e, UninstallFromTheInstalledProgramRemovesEverythingOfOursOnly) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  ASSERT_EQ(run({"--quiet"}).code, 0);  // a second install keeps the first program as the old one
  EXPECT_TRUE(fs::exists(folder() / "kestrova-core.ancien"));
  const fs::path hosts = root_ / "config/chromium/NativeMessagingHosts";
  write(hosts / "org.other.host.json", "theirs");
  write(data_home() / "applications/other.desktop", "theirs");

  const Outcome outcome = run(installed(), {"--uninstall"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(
      outcome.err,
      "Kestrova has been removed from this computer: program, settings and keys in the system keyring.\n\n"
      "To finish, also remove the extension from your browser.\n");
  EXPECT_FALSE(fs::exists(folder()));
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  EXPECT_FALSE(fs::exists(desktop_entry()));
  EXPECT_EQ(read(hosts / "org.other.host.json"), "theirs");
  EXPECT_EQ(read(data_home() / "applications/other.desktop"), "theirs");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  const Outcome again = run({"--uninstall"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, outcome.err);
}

TEST_F(InstallerE2e, ReinstallAndUninstallWhileTheInstalledProgramRuns) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  // The installed program shows its dialog and stays there until the test lets it go.
  const fs::path zenity = root_ / "bin/zenity";
  write(zenity, "#!/bin/sh\necho started >&3\nread line <&4\n");
  fs::permissions(zenity, fs::perms::owner_all);
  int started[2], release[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  env_["DISPLAY"] = ":99";
  const pid_t running = start(installed(), {"--install"}, {{started[1], 3}, {release[0], 4}});
  ::close(started[1]);
  ::close(release[0]);
  char line[16] = {};
  ASSERT_GT(::read(started[0], line, sizeof line), 0);
  ::close(started[0]);
  env_.erase("DISPLAY");

  struct stat before {};
  ASSERT_EQ(::stat(installed().c_str(), &before), 0);
  const Outcome reinstall = run({"--quiet"});
  EXPECT_EQ(reinstall.code, 0);
  struct stat after {
  }, old{};
  ASSERT_EQ(::stat(installed().c_str(), &after), 0);
  ASSERT_EQ(::stat((folder() / "kestrova-core.ancien").c_str(), &old), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(old.st_ino, before.st_ino);
  EXPECT_EQ(read(installed()), read(kBinary));

  const Outcome uninstall = run({"--uninstall", "--quiet"});
  EXPECT_EQ(uninstall.code, 0);
  EXPECT_FALSE(fs::exists(folder()));

  ASSERT_EQ(::write(release[1], "go\n", 3), 3);
  ::close(release[1]);
  const Outcome first = finish(running);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, message(SetupMode::kInstall, SetupLanguage::kEn));
}

// Refused arguments get the usage on standard error, and no dialog, file or folder.
TEST_F(InstallerE2e, RefusedArgumentsShowTheUsageAndTouchNothing) {
  fake_dialog("zenity");
  env_["DISPLAY"] = ":99";
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"--INSTALL"},
      {"-uninstall"},
      {"--install", "--install"},
      {"--install", "--uninstall"},
      {"--quiet", "extra"},
      {"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kSetupUsage);
    EXPECT_FALSE(fs::exists(data_home()));
    EXPECT_FALSE(fs::exists(root_ / "bin/zenity.args"));
    for (const char* untouched : {"home", "config", "tmp", "run"}) {
      EXPECT_TRUE(fs::is_empty(root_ / untouched)) << untouched;
    }
  }
}

TEST_F(InstallerE2e, QuietRunsSayNothingAndKeepTheirExitCode) {
  EXPECT_EQ(run({"--quiet"}).err, "");
  fs::remove_all(root_ / "config");
  write(root_ / "config", "a file where the browsers' folders should be");
  const Outcome failed = run({"--install", "--quiet"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "");
  const Outcome uninstalled = run({"--quiet", "--uninstall"});
  EXPECT_EQ(uninstalled.code, 0);
  EXPECT_EQ(uninstalled.err, "");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(read(root_ / "config"), "a file where the browsers' folders should be");
}

// Outside the desktop session no keyring answers: the keys stay, and so does what a rerun needs; the
// message says where to run it again, and where the rest is for a user who will never have a keyring.
TEST_F(InstallerE2e, UninstallWithoutAReachableKeyringKeepsWhatARerunNeeds) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const std::string bus = env_["DBUS_SESSION_BUS_ADDRESS"];
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "run/no-bus").string();
  const Outcome outcome = run(installed(), {"--uninstall"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(
      outcome.err,
      "The uninstall is done, except for this:\n"
      "trousseau de clés du système : 4 clé(s) non effacée(s)\n\n"
      "The keys stay in the system keyring, which did not answer. Run the uninstall again in your desktop "
      "session: it removes them and the rest. Without a keyring, the rest is here:\n" +
          folder().string() + "\n" + desktop_entry().string() + "\n");
  expect_rerun_possible();
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  EXPECT_FALSE(fs::exists(folder() / "com.kestrova.core.json"));

  env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  const Outcome again = run(installed(), {"--uninstall"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
  expect_all_gone();
}

// A keyring locked with its password, as a desktop that signs in without one leaves it: the unlock that the
// uninstall asks for is refused here (no prompt can show), so the key stays and is named as such, and so
// does what a rerun needs. Once the keyring is unlocked, the rerun finishes.
TEST_F(InstallerE2e, UninstallWithALockedKeyringKeepsTheKeyAndWhatARerunNeeds) {
  const std::shared_ptr<SecretStore> keys = build_secret_store().store;
  const struct {
    const char* lang;
    SetupLanguage language;
    std::string text;
  } cases[] = {
      {"fr_FR.UTF-8", SetupLanguage::kFr,
       "La désinstallation est faite, sauf ceci :\n"
       "trousseau de clés du système : 1 clé(s) non effacée(s)\n\n"
       "Ferme ton navigateur, puis relance la désinstallation.\n"},
      {"en_GB.UTF-8", SetupLanguage::kEn,
       "The uninstall is done, except for this:\n"
       "trousseau de clés du système : 1 clé(s) non effacée(s)\n\n"
       "Close your browser, then run the uninstall again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    env_["LANG"] = c.lang;
    ASSERT_EQ(run({"--quiet"}).code, 0);
    ASSERT_EQ(keys->set("openai", "sk-kept-while-locked"), Result<void>());
    test::lock_keyring_collection(test::kLoginKeyring);
    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, c.text);
    expect_rerun_possible();

    test::unlock_login_keyring();
    EXPECT_EQ(keys->get("openai"), "sk-kept-while-locked");
    const Outcome again = run(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err, message(SetupMode::kUninstall, c.language));
    EXPECT_EQ(keys->get("openai"), std::nullopt);
    expect_all_gone();
  }
}

TEST_F(InstallerE2e, EachLanguageGetsItsTexts) {
  const struct {
    std::map<std::string, std::string> env;
    SetupLanguage language;
  } cases[] = {
      {{{"LANG", "de_AT.UTF-8"}}, SetupLanguage::kDe},
      {{{"LANG", "en_GB.UTF-8"}}, SetupLanguage::kEn},
      {{{"LC_ALL", "es_ES.UTF-8"}}, SetupLanguage::kEs},
      {{{"LC_MESSAGES", "fr_CH.UTF-8"}}, SetupLanguage::kFr},
      {{{"LANG", "it_IT"}}, SetupLanguage::kIt},
      {{{"LANGUAGE", "nl:de"}}, SetupLanguage::kNl},
      {{{"LANG", "pl_PL.UTF-8"}}, SetupLanguage::kPl},
      {{{"LANG", "pt_BR.UTF-8"}}, SetupLanguage::kEn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    for (const auto& [name, value] : c.env) env_[name] = value;
    EXPECT_EQ(run({}).err, message(SetupMode::kInstall, c.language));
    EXPECT_EQ(run({"--uninstall"}).err, message(SetupMode::kUninstall, c.language));
    for (const auto& [name, value] : c.env) env_.erase(name);
  }
  env_["LANG"] = "fr_FR.UTF-8";
  EXPECT_EQ(
      run({"--uninstall"}).err,
      "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du trousseau de clés du "
      "système.\n\nPour finir, retire aussi l'extension de ton navigateur.\n");
}

TEST_F(InstallerE2e, AnUnusableUserFolderStopsBothModesBeforeAnything) {
  const std::string missing = "dossier de l'utilisateur introuvable";
  const std::string refused =
      "dossier de l'utilisateur refusé : son chemin contient un saut de ligne, une tabulation, un autre "
      "caractère de contrôle ou des octets qui ne sont pas de l'UTF-8";
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    const std::string& failure;
  } cases[] = {
      {std::nullopt, std::nullopt, missing},         {"home", "data", missing},
      {std::nullopt, "/tmp/with\nnewline", refused}, {std::nullopt, "/tmp/with\ttab", refused},
      {std::nullopt, "/tmp/not-utf8-\xe9", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_home.value_or("(none)"));
    env_.erase("HOME");
    env_.erase("XDG_DATA_HOME");
    if (c.home) env_["HOME"] = *c.home;
    if (c.data_home) env_["XDG_DATA_HOME"] = *c.data_home;
    env_["LANG"] = "de_DE.UTF-8";
    const Outcome install = run({});
    EXPECT_EQ(install.code, 1);
    EXPECT_EQ(install.err, "Die Installation konnte nicht abgeschlossen werden:\n" + c.failure +
                               "\n\n"
                               "Schließ deinen Browser und versuch es noch einmal.\n");
    const Outcome uninstall = run({"--uninstall"});
    EXPECT_EQ(uninstall.code, 1);
    EXPECT_EQ(uninstall.err, refused_message(SetupLanguage::kDe, c.failure));
    EXPECT_TRUE(fs::is_empty(root_ / "config"));
  }
}

// The link goes, and of what it leads to only the installer's own files.
TEST_F(InstallerE2e, ALinkedInstallFolderLosesTheLinkAndTheInstallersFilesOnly) {
  fs::create_directories(root_ / "elsewhere");
  write(root_ / "elsewhere/precious", "mine");
  fs::create_directories(data_home());
  fs::create_directory_symlink(root_ / "elsewhere", folder());
  ASSERT_EQ(run({"--quiet"}).code, 0);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/kestrova-core"));

  const Outcome outcome = run({"--uninstall"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder())));
  EXPECT_EQ(read(root_ / "elsewhere/precious"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), {}), 1);
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest));
}

TEST_F(InstallerE2e, AFileWhereAFolderIsExpected) {
  const struct {
    const char* name;
    fs::path file;  // relative to the root
    std::string failure;
    bool program_installed;
  } cases[] = {
      {"install folder", "user data $x/Kestrova", "dossier d'installation : File exists (os error 17)",
       false},
      {"data home", "user data $x", "dossier d'installation : Not a directory (os error 20)", false},
      {"browser folder", "config/microsoft-edge",
       "manifeste du navigateur " + (root_ / "config/microsoft-edge/NativeMessagingHosts").string() +
           "/com.kestrova.core.json : Not a directory (os error 20)",
       true},
      {"applications folder", "user data $x/applications",
       "entrée de désinstallation " + (data_home() / "applications/kestrova-uninstall.desktop").string() +
           " : File exists (os error 17)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_home());
    fs::remove_all(root_ / "config");
    fs::create_directories(root_ / "config");
    fs::create_directories((root_ / c.file).parent_path());
    write(root_ / c.file, "not a folder");
    const Outcome install = run({});
    EXPECT_EQ(install.code, 1);
    EXPECT_EQ(install.err, message(SetupMode::kInstall, SetupLanguage::kEn, c.failure));
    EXPECT_EQ(fs::exists(installed()), c.program_installed);
    EXPECT_EQ(fs::exists(folder() / "com.kestrova.core.json"), c.program_installed);

    const Outcome uninstall = run({"--uninstall"});
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_EQ(read(root_ / c.file), "not a folder");
    EXPECT_FALSE(fs::exists(installed()));
  }
}

TEST_F(InstallerE2e, DialogsGetTheTextAsOneArgument) {
  const struct {
    const char* name;
    std::vector<std::string> tools;
    std::map<std::string, std::string> display;
    std::string used;  // empty: no dialog
  } cases[] = {
      {"zenity on X", {"zenity", "kdialog"}, {{"DISPLAY", ":99"}}, "zenity"},
      {"zenity on Wayland", {"zenity"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, "zenity"},
      {"kdialog without zenity", {"kdialog"}, {{"DISPLAY", ":99"}}, "kdialog"},
      {"no display", {"zenity", "kdialog"}, {{"DISPLAY", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(root_ / "bin")) fs::remove(entry.path());
    for (const std::string& tool : c.tools) fake_dialog(tool);
    for (const auto& [name, value] : c.display) env_[name] = value;
    env_["LANG"] = "it_IT.UTF-8";
    const std::string text = message(SetupMode::kInstall, SetupLanguage::kIt);
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, text);
    for (const std::string& tool : {std::string("zenity"), std::string("kdialog")}) {
      const bool called = fs::exists(root_ / "bin" / (tool + ".args"));
      EXPECT_EQ(called, tool == c.used) << tool;
      if (!called) continue;
      std::vector<std::string> expected = dialog_arguments(tool, text.substr(0, text.size() - 1), false);
      expected.erase(expected.begin());
      EXPECT_THAT(dialog_args(tool), ElementsAreArray(expected));
    }
    for (const auto& [name, value] : c.display) env_.erase(name);
  }
}

TEST_F(InstallerE2e, AFailureShowsAnErrorDialog) {
  fake_dialog("zenity");
  env_["DISPLAY"] = ":99";
  fs::create_directories(data_home());
  write(folder(), "");
  EXPECT_EQ(run({}).code, 1);
  EXPECT_THAT(dialog_args("zenity"), ElementsAre("--error", "--title=Kestrova", "--no-markup",
                                                 "--text=The installation could not finish:\n"
                                                 "dossier d'installation : File exists (os error 17)\n\n"
                                                 "Close your browser, then try again."));
}

// Clears the immutable flag it set, so that the test folder can go.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { set_ = change(true); }
  ~Immutable() {
    if (set_) change(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  bool change(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  fs::path path_;
  bool set_ = false;
};

// What cannot be deleted stays for good here (the removal after exit would meet the same refusal): the
// uninstall names it with the system's reason and fails, again at every run, while the rest goes but for
// what a rerun needs; once the file can go, the same command finishes.
TEST_F(InstallerE2e, WhatTheUninstallCannotDeleteIsNamedAsAFailure) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const fs::path manifest = folder() / "com.kestrova.core.json";
  {
    const Immutable held(manifest);
    if (!held.set()) GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
    const std::string failure =
        "effacement de " + manifest.string() + " : Operation not permitted (os error 1)";
    for (const fs::path& program : {installed(), kBinary}) {
      SCOPED_TRACE(program);
      const Outcome outcome = run(program, {"--uninstall"});
      EXPECT_EQ(outcome.code, 1);
      EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn, failure));
      EXPECT_TRUE(fs::exists(manifest));
      expect_rerun_possible();
      for (const fs::path& browser : browser_manifests()) EXPECT_FALSE(fs::exists(browser)) << browser;
      EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
  }
  EXPECT_EQ(run(installed(), {"--uninstall", "--quiet"}).code, 0);
  expect_all_gone();
}

// The uninstall entry goes only once everything else went: run from a copy (in Downloads, as the README
// allows), an uninstall that cannot delete the installed program or its receipt (here immutable, as what a
// run as root left may be to the user) names it and keeps the entry; once it can go, the same command
// finishes.
TEST_F(InstallerE2e, TheUninstallEntryGoesOnlyOnceEverythingElseWent) {
  for (const fs::path& stuck : {installed(), receipt()}) {
    SCOPED_TRACE(stuck);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    {
      const Immutable held(stuck);
      if (!held.set()) GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
      const Outcome outcome = run({"--uninstall"});
      EXPECT_EQ(outcome.code, 1);
      EXPECT_EQ(outcome.err,
                message(SetupMode::kUninstall, SetupLanguage::kEn,
                        "effacement de " + stuck.string() + " : Operation not permitted (os error 1)"));
      EXPECT_TRUE(fs::exists(stuck));
      EXPECT_TRUE(fs::exists(desktop_entry()));
    }
    EXPECT_EQ(run({"--uninstall", "--quiet"}).code, 0);
    expect_all_gone();
  }
}

// A new program that cannot be copied in (a disk too full for it, here a limit on the size of the files the
// process writes) leaves the installed one where the manifests point.
TEST_F(InstallerE2e, AReinstallThatCannotCopyKeepsTheInstalledProgram) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  struct stat before {};
  ASSERT_EQ(::stat(installed().c_str(), &before), 0);
  // The limit's signal is ignored, as the program then sees the write fail.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  const Outcome outcome = run("/usr/bin/prlimit", {"--fsize=1000000", kBinary.string()});
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, message(SetupMode::kInstall, SetupLanguage::kEn,
                                 "copie du programme : File too large (os error 27)"));
  struct stat after {};
  ASSERT_EQ(::stat(installed().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(::access(installed().c_str(), X_OK), 0);
  for (const fs::path& manifest : browser_manifests()) EXPECT_EQ(read(manifest), manifest_text()) << manifest;
}

// The installed program uninstalls the install it belongs to, wherever the environment leads; a copy of it
// that belongs to no install it can tell refuses, and says why.
TEST_F(InstallerE2e, TheInstalledProgramUninstallsItsOwnInstall) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const fs::path stray = root_ / "elsewhere/Kestrova/kestrova-core";
  fs::create_directories(stray.parent_path());
  fs::copy_file(installed(), stray);
  env_.erase("XDG_DATA_HOME");

  const Outcome refused = run(stray, {"--uninstall"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(
      refused.err,
      refused_message(SetupLanguage::kEn,
                      "installation introuvable : ce programme est dans " + stray.parent_path().string() +
                          ", où ne mènent ni XDG_DATA_HOME ni HOME ; relance la désinstallation "
                          "avec l'XDG_DATA_HOME de l'installation"));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(browser_manifests()[0]));

  const Outcome outcome = run(installed(), {"--uninstall"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(desktop_entry()));
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
}

// Where the environment does not lead, the installed program knows its install by the receipt beside it
// (its uninstall entry gone), or by its uninstall entry (an install older than receipts).
TEST_F(InstallerE2e, TheInstalledProgramKnowsItsInstallByItsReceiptOrItsEntry) {
  const std::map<std::string, std::string> env = env_;
  for (const bool keep_entry : {false, true}) {
    SCOPED_TRACE(keep_entry ? "entry kept, no receipt" : "receipt kept, no entry");
    env_ = env;
    ASSERT_EQ(run({"--quiet"}).code, 0);
    fs::remove(keep_entry ? receipt() : desktop_entry());
    env_.erase("XDG_DATA_HOME");
    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    expect_all_gone();
  }
}

// A receipt in whose place stands a pipe or a link to an endless device is refused with its reason, never
// waited on nor read without end; it goes (the link, not what it leads to), the program and the uninstall
// entry stay, and the same command then finishes.
TEST_F(InstallerE2e, AReceiptThatIsNoPlainFileIsNamedAndNotWaitedOn) {
  const struct {
    const char* name;
    void (*put)(const fs::path&);
  } cases[] = {
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    fs::remove(receipt());
    c.put(receipt());

    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, stopped_short(SetupLanguage::kEn, "reçu d'installation " + receipt().string() +
                                                                 " : pas un fichier ordinaire"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(receipt())));
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_TRUE(fs::exists(desktop_entry()));

    const Outcome again = run(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0) << again.err;
    expect_all_gone();
  }
}

// A receipt the uninstall refuses, hand-made or written by an earlier version (which wrote the "." and ".."
// of the environment's folders), is named with each line and its fault; nothing it lists is touched (here a
// user's file before a NUL byte), and without a line it accepts it goes with the rest: the program and the
// uninstall entry stay for the next run, which finishes. A reinstall over such a receipt writes a new one.
TEST_F(InstallerE2e, AReceiptTheUninstallRefusesIsNamedAndTheNextRunFinishes) {
  const fs::path mine = root_ / "home/mine";
  std::string dotted;
  std::string dotted_faults;
  for (const fs::path& manifest : browser_manifests()) {
    dotted += (root_ / "." / manifest.lexically_relative(root_)).string() + "\n";
    dotted_faults += std::string(dotted_faults.empty() ? "" : "\n") + "reçu d'installation " +
                     receipt().string() + " : ligne " + std::to_string(std::ranges::count(dotted, '\n')) +
                     " refusée : « . » ou « .. » dans le chemin";
  }
  const struct {
    const char* name;
    std::string text;
    std::string faults;
  } cases[] = {
      {"a user's file before a NUL byte",
       mine.string() + std::string(1, '\0') + "/NativeMessagingHosts/com.kestrova.core.json\n",
       "reçu d'installation " + receipt().string() + " : ligne 1 refusée : octet nul dans le chemin"},
      {"the dots of an earlier version", dotted, dotted_faults},
  };
  std::string listed;
  for (const fs::path& manifest : browser_manifests()) listed += manifest.string() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(mine, "the user's");
    ASSERT_EQ(run({"--quiet"}).code, 0);
    write(receipt(), c.text);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    EXPECT_EQ(read(receipt()), listed);
    write(receipt(), c.text);
    // As the earlier version wrote it from a data folder spelt with ".": its command names this program.
    std::string entry = read(desktop_entry());
    const std::string spelt = root_.string() + "/user data";
    for (std::size_t at = 0; (at = entry.find(spelt, at)) != std::string::npos; at += 2) {
      entry.replace(at, root_.string().size(), root_.string() + "/.");
    }
    write(desktop_entry(), entry);

    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, stopped_short(SetupLanguage::kEn, c.faults));
    EXPECT_EQ(read(mine), "the user's");
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_TRUE(fs::exists(desktop_entry()));
    for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;

    const Outcome again = run(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0) << again.err;
    expect_all_gone();
    EXPECT_EQ(read(mine), "the user's");
  }
}

// The first run of an uninstall whose receipt refuses a line names what stays for the next run, and why,
// and keeps the lines it accepted (here an earlier install's manifests, in the configuration folder the
// environment led to then), untouched, for that run, which removes them and finishes.
TEST_F(InstallerE2e, AReceiptRefusedForOneLineKeepsItsOtherLinesForTheNextRun) {
  const fs::path mine = root_ / "home/mine";
  write(mine, "the user's");
  const fs::path old_config = root_ / "old config";
  env_["XDG_CONFIG_HOME"] = old_config.string();
  ASSERT_EQ(run({"--quiet"}).code, 0);
  env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  ASSERT_EQ(run({"--quiet"}).code, 0);
  std::vector<fs::path> earlier;
  std::string listed;
  for (const fs::path& manifest : browser_manifests()) {
    earlier.push_back(old_config / manifest.lexically_relative(root_ / "config"));
    listed += earlier.back().string() + "\n";
  }
  ASSERT_EQ(read(receipt()).substr(0, listed.size()), listed);
  write(receipt(), read(receipt()) + mine.string() + "\n");

  const Outcome outcome = run(installed(), {"--uninstall"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, stopped_short(SetupLanguage::kEn,
                                       "reçu d'installation " + receipt().string() +
                                           " : ligne 9 refusée : pas un manifeste de navigateur de cet hôte",
                                       true));
  for (const fs::path& manifest : earlier) EXPECT_EQ(read(manifest), manifest_text()) << manifest;
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  EXPECT_EQ(read(receipt()), listed);
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(desktop_entry()));

  const Outcome again = run(installed(), {"--uninstall"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
  for (const fs::path& manifest : earlier) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  expect_all_gone();
  EXPECT_EQ(read(mine), "the user's");
}

// A folder or a pipe where the receipt lists a manifest is no manifest: the first run names it once, with
// what stays for the next run, which passes it over and finishes. Neither is touched.
TEST_F(InstallerE2e, NoFileWhereTheReceiptListsAManifestIsNamedOnceAndTheNextRunFinishes) {
  const fs::path old_config = root_ / "old config";
  const fs::path pipe =
      old_config / "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kestrova.core.json";
  const fs::path folder_there = browser_manifests()[3];
  const struct {
    const char* name;
    std::string lang;
    fs::path place;
    std::string first;  // the first run's message
    std::string done;
  } cases[] = {
      {"a folder where the environment leads", "fr_FR.UTF-8", folder_there,
       "La désinstallation est faite, sauf ceci :\n" + installed().string() + "\n" +
           (folder() / "kestrova.png").string() + "\n" + desktop_entry().string() +
           "\n\nCela reste à cause de ceci, que la prochaine désinstallation laissera de côté :\n"
           "manifeste du navigateur " +
           folder_there.string() +
           " : Is a directory (os error 21)\n\n"
           "Relance la désinstallation pour finir.\n",
       message(SetupMode::kUninstall, SetupLanguage::kFr)},
      {"a pipe in an earlier configuration folder", "en_GB.UTF-8", pipe,
       "The uninstall is done, except for this:\n" + installed().string() + "\n" +
           (folder() / "kestrova.png").string() + "\n" + desktop_entry().string() +
           "\n\nIt stays because of this, which the next uninstall passes over:\n"
           "manifeste du navigateur " +
           pipe.string() +
           " : pas un fichier ordinaire\n\n"
           "Run the uninstall again to finish.\n",
       message(SetupMode::kUninstall, SetupLanguage::kEn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["LANG"] = c.lang;
    env_["XDG_CONFIG_HOME"] = old_config.string();
    ASSERT_EQ(run({"--quiet"}).code, 0);
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    ASSERT_EQ(run({"--quiet"}).code, 0);
    fs::remove(c.place);
    if (c.place == pipe) {
      ASSERT_EQ(::mkfifo(c.place.c_str(), 0600), 0);
    } else {
      fs::create_directory(c.place);
    }

    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, c.first);
    expect_rerun_possible_but_the_receipt();
    const Outcome again = run(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err, c.done);
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.place)));
    fs::remove(c.place);
    expect_all_gone();
    for (const auto& entry : fs::recursive_directory_iterator(old_config)) {
      EXPECT_NE(entry.path().filename(), "com.kestrova.core.json") << entry.path();
    }
  }
}

// A manifest whose "path" names what cannot run (a link to nothing, a folder, a file that is no program) is
// no other install's: it goes with this install, and so do the keys.
TEST_F(InstallerE2e, AManifestNamingWhatCannotRunGoesWithTheKeys) {
  const std::shared_ptr<SecretStore> store = build_secret_store().store;
  fs::create_directories(root_ / "a folder");
  write(root_ / "notes.txt", "not a program");
  fs::permissions(root_ / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(root_ / "nothing", root_ / "link to nothing");
  for (const fs::path& named : {root_ / "link to nothing", root_ / "a folder", root_ / "notes.txt"}) {
    SCOPED_TRACE(named);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    ASSERT_TRUE(store->set("openai", "sk-gone"));
    std::string manifest = manifest_text();
    manifest.replace(manifest.find(installed().string()), installed().string().size(), named.string());
    for (const fs::path& file : browser_manifests()) write(file, manifest);

    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    expect_all_gone();
    EXPECT_EQ(store->get("openai"), std::nullopt);
  }
}

// Outside the browsers' folders, a file the receipt lists under a manifest's name goes only when it reads as
// this host's manifest: a user's notes and another host's manifest stay.
TEST_F(InstallerE2e, AListedFileOutsideTheBrowsersFoldersGoesOnlyWhenItIsThisHostsManifest) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const auto place = [this](const char* folder_name) {
    const fs::path file = root_ / folder_name / "NativeMessagingHosts/com.kestrova.core.json";
    fs::create_directories(file.parent_path());
    return file;
  };
  const fs::path notes = place("notes"), other = place("other host"), ours = place("moved");
  const std::string other_manifest =
      R"({"name": "org.other.host", "path": "/usr/bin/other", "type": "stdio"})";
  write(notes, "the user's notes");
  write(other, other_manifest);
  write(ours, manifest_text());
  write(receipt(), read(receipt()) + notes.string() + "\n" + other.string() + "\n" + ours.string() + "\n");

  const Outcome outcome = run(installed(), {"--uninstall"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
  EXPECT_EQ(read(notes), "the user's notes");
  EXPECT_EQ(read(other), other_manifest);
  EXPECT_FALSE(fs::exists(ours));
  expect_all_gone();
}

// A copy of the program kept in a folder of the install's name (a backup, a download) that holds no install
// uninstalls the install the environment leads to, as any other copy does.
TEST_F(InstallerE2e, ACopyInAFolderOfTheInstallsNameRemovesTheInstallTheEnvironmentLeadsTo) {
  env_.erase("XDG_DATA_HOME");
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const fs::path data = root_ / "home/.local/share";
  ASSERT_TRUE(fs::exists(data / "Kestrova/kestrova-core"));
  const fs::path copy = root_ / "Downloads/Kestrova/kestrova-core";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kBinary, copy);

  const Outcome outcome = run(copy, {"--uninstall"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
  EXPECT_FALSE(fs::exists(data / "Kestrova"));
  EXPECT_FALSE(fs::exists(data / "applications/kestrova-uninstall.desktop"));
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;
  EXPECT_TRUE(fs::exists(copy));
}

// Configuration or home folders written with "." or ".." in the environment: the install, a reinstall and
// the uninstall all go through, the receipt listing each manifest as the system finds it.
TEST_F(InstallerE2e, DotsInTheEnvironmentsFoldersNeverBlockTheInstallNorItsUninstall) {
  fs::create_directories(root_ / "x");
  // ".." after a link leads where the link's target is, as the browsers find it.
  fs::create_directories(root_ / "deep/inner");
  fs::create_directory_symlink(root_ / "deep/inner", root_ / "link");
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    fs::path config;  // where the manifests go
  } cases[] = {
      {"XDG_CONFIG_HOME with \".\"", {{"XDG_CONFIG_HOME", (root_ / "./config").string()}}, root_ / "config"},
      {"XDG_CONFIG_HOME with \"..\"",
       {{"XDG_CONFIG_HOME", (root_ / "x/../config").string()}},
       root_ / "config"},
      {"XDG_CONFIG_HOME with \"..\" after a link",
       {{"XDG_CONFIG_HOME", (root_ / "link/../config").string()}},
       root_ / "deep/config"},
      {"HOME ending in \".\"",
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (root_ / "home/.").string()}},
       root_ / "home/.config"},
  };
  const std::map<std::string, std::string> env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = env;
    for (const auto& [name, value] : c.env) {
      if (value) {
        env_[name] = *value;
      } else {
        env_.erase(name);
      }
    }
    ASSERT_EQ(run({"--quiet"}).code, 0);
    const Outcome reinstall = run({});
    EXPECT_EQ(reinstall.code, 0) << reinstall.err;
    std::string listed;
    for (const char* browser :
         {"google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge", "chromium"}) {
      const fs::path manifest = c.config / browser / "NativeMessagingHosts/com.kestrova.core.json";
      EXPECT_EQ(read(manifest), manifest_text()) << manifest;
      listed += manifest.string() + "\n";
    }
    EXPECT_EQ(read(receipt()), listed);

    const Outcome outcome = run(installed(), {"--uninstall"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      EXPECT_NE(entry.path().filename(), "com.kestrova.core.json") << entry.path();
    }
  }
}

// An uninstall run from elsewhere than the install the browsers use (a copy of its folder with the receipt,
// from a backup; a second install sharing the configuration folder) removes its own install only: the
// manifests that name the other install's program stay with the keys, and the message names them; that
// install's uninstall then removes them and the keys.
TEST_F(InstallerE2e, AnotherInstallKeepsItsManifestsAndTheKeys) {
  const fs::path copy_data = root_ / "backup";
  const fs::path second_data = root_ / "second data";
  const struct {
    const char* name;
    fs::path data;  // this run's install, whose program runs the uninstall
    bool copied;    // a copy of the install folder; else a second install, made last
  } cases[] = {
      {"a copy of the install folder", copy_data, true},
      {"a second install sharing the configuration folder", second_data, false},
  };
  const std::shared_ptr<SecretStore> store = build_secret_store().store;
  const std::map<std::string, std::string> env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = env;
    ASSERT_TRUE(store->set("openai", "sk-kept"));
    fs::path other_program = installed();
    if (c.copied) {
      ASSERT_EQ(run({"--quiet"}).code, 0);
      fs::create_directories(c.data);
      fs::copy(folder(), c.data / "Kestrova", fs::copy_options::recursive);
    } else {
      env_["XDG_DATA_HOME"] = c.data.string();
      ASSERT_EQ(run({"--quiet"}).code, 0);
      env_ = env;
      ASSERT_EQ(run({"--quiet"}).code, 0);
    }
    const fs::path program = c.data / "Kestrova/kestrova-core";
    const Outcome outcome = run(program, {"--uninstall"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    SetupReport report;
    std::string kept;
    for (const fs::path& manifest : browser_manifests()) {
      kept += (kept.empty() ? "" : "\n") + manifest.string() + " → " + other_program.string();
    }
    report.other_install = kept;
    EXPECT_EQ(outcome.err,
              setup_message(SetupMode::kUninstall, SetupLanguage::kEn, report, keyring_wording()) + "\n");
    EXPECT_FALSE(fs::exists(c.data / "Kestrova"));
    EXPECT_FALSE(fs::exists(c.data / "applications/kestrova-uninstall.desktop"));
    for (const fs::path& manifest : browser_manifests())
      EXPECT_EQ(read(manifest), manifest_text()) << manifest;
    EXPECT_EQ(store->get("openai"), "sk-kept");
    expect_rerun_possible();

    const Outcome other = run(installed(), {"--uninstall"});
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(other.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    expect_all_gone();
    EXPECT_EQ(store->get("openai"), std::nullopt);
  }
}

// An install folder moved elsewhere under the same name uninstalls itself with the uninstall entry, whose
// command names the old place, and the manifests, which name the program there.
// An entry there that names no program (edited by hand: no command, a name relative to whatever folder,
// here one where such a file is; a pipe in its place) goes as well.
TEST_F(InstallerE2e, AMovedInstallFolderTakesItsUninstallEntryAlong) {
  const fs::path moved = root_ / "elsewhere/Kestrova";
  fs::create_directories(moved.parent_path());
  fs::create_directories(root_ / "cwd/Kestrova");
  write(root_ / "cwd/Kestrova/kestrova-core", "");
  // The program runs from the test's current folder.
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
  } in_folder(root_ / "cwd");
  const struct {
    const char* name;
    std::optional<std::string> entry;
  } cases[] = {
      {"entry as written", std::nullopt},
      {"entry without a command", "[Desktop Entry]\nType=Application\nName=Kestrova\n"},
      {"entry with a relative command", "[Desktop Entry]\nExec=Kestrova/kestrova-core --uninstall\n"},
      {"a pipe in the entry's place", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    if (c.entry && c.entry->empty()) {
      fs::remove(desktop_entry());
      ASSERT_EQ(::mkfifo(desktop_entry().c_str(), 0600), 0);
    } else if (c.entry) {
      write(desktop_entry(), *c.entry);
    }
    fs::rename(folder(), moved);
    const Outcome outcome = run(moved / "kestrova-core", {"--uninstall"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    EXPECT_FALSE(fs::exists(moved));
    expect_all_gone();
    EXPECT_FALSE(fs::exists(fs::symlink_status(desktop_entry())));
  }
}

// One run at a time: an uninstall that starts while another run holds the user's data folder waits for it,
// and then finds the install complete, never half made.
TEST_F(InstallerE2e, ARunWaitsForTheOneBeforeIt) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const int held = ::open(data_home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t uninstall = start(kBinary, {"--uninstall", "--quiet"});
  // The kernel lists a process waiting for a lock with "->" before its lock.
  const std::string waiting = "-> FLOCK  ADVISORY  WRITE " + std::to_string(uninstall) + " ";
  const auto locks = [] {
    std::ifstream in("/proc/locks");  // its size reads 0: read to the end
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool blocked = false;
  for (int attempt = 0; attempt < 600 && !blocked; ++attempt) {
    blocked = locks().find(waiting) != std::string::npos;
    if (!blocked) ::usleep(50'000);
  }
  EXPECT_TRUE(blocked) << locks();
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(desktop_entry()));
  ::close(held);
  EXPECT_EQ(finish(uninstall).code, 0);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(desktop_entry()));
}

// A umask that takes the owner's rights away neither stops this install nor a later one.
TEST_F(InstallerE2e, TheUsersUmaskLeavesTheInstallUsable) {
  const mode_t before = ::umask(0111);
  const Outcome first = run({"--quiet"});
  ::umask(022);
  const Outcome second = run({"--quiet"});
  ::umask(before);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(::access(installed().c_str(), X_OK), 0);
  for (const fs::path& manifest : browser_manifests()) EXPECT_EQ(read(manifest), manifest_text()) << manifest;
  EXPECT_EQ(run(installed(), {"--uninstall", "--quiet"}).code, 0);
  EXPECT_FALSE(fs::exists(folder()));
}

// A "%" goes outside quotes in the entry's command, the one place the format defines it; where the path
// also needs quotes the format has no way to write it, and the install says so.
TEST_F(InstallerE2e, APercentSignInTheDataFolder) {
  const fs::path data = root_ / "data100%";
  env_["XDG_DATA_HOME"] = data.string();
  EXPECT_EQ(run({"--quiet"}).code, 0);
  const std::string program = (data / "Kestrova/kestrova-core").string();
  std::string doubled;
  for (const char c : program) doubled += c == '%' ? std::string("%%") : std::string(1, c);
  const std::string entry = read(data / "applications/kestrova-uninstall.desktop");
  EXPECT_THAT(entry, testing::HasSubstr("\nExec=env " + doubled + " --uninstall\n"));
  EXPECT_EQ(run(data / "Kestrova/kestrova-core", {"--uninstall", "--quiet"}).code, 0);
  EXPECT_FALSE(fs::exists(data / "Kestrova"));

  const fs::path quoted = root_ / "data 100%";
  env_["XDG_DATA_HOME"] = quoted.string();
  const Outcome refused = run({});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, message(SetupMode::kInstall, SetupLanguage::kEn,
                                 "entrée de désinstallation " +
                                     (quoted / "applications/kestrova-uninstall.desktop").string() +
                                     " : un « % » ne peut s'écrire dans un chemin entre guillemets"));
}

// A data folder whose path is too long for any file to exist in it holds no install: the uninstall has
// nothing to refuse.
TEST_F(InstallerE2e, ADataFolderTooLongToHoldAnythingUninstallsCleanly) {
  env_["XDG_DATA_HOME"] = (root_ / std::string(4100, 'd')).string();
  const Outcome outcome = run({"--uninstall"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
}
// The installed program's uninstall removes the manifests where the environment led at the install,
// whatever it says now: with HOME gone, or XDG_CONFIG_HOME no longer set (its manifests go too where the
// environment now leads).
TEST_F(InstallerE2e, TheUninstallFindsTheManifestsWhereverTheInstallWroteThem) {
  const struct {
    const char* name;
    std::vector<std::string> unset_at_install;
    std::vector<std::string> unset_at_uninstall;
  } cases[] = {
      {"HOME unset at the uninstall", {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}, {"HOME"}},
      {"XDG_CONFIG_HOME set at the install only", {}, {"XDG_CONFIG_HOME"}},
  };
  const std::map<std::string, std::string> env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = env;
    for (const std::string& name : c.unset_at_install) env_.erase(name);
    const fs::path data = env_.contains("XDG_DATA_HOME") ? data_home() : root_ / "home/.local/share";
    const fs::path program = data / "Kestrova/kestrova-core";
    ASSERT_EQ(run({"--quiet"}).code, 0);
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().filename() == "com.kestrova.core.json" &&
          entry.path().parent_path().filename() == "NativeMessagingHosts") {
        written.push_back(entry.path());
      }
    }
    ASSERT_EQ(written.size(), 4u);
    // One where the environment will lead at the uninstall, as a later install would have written it.
    const fs::path now = root_ / "home/.config/chromium/NativeMessagingHosts/com.kestrova.core.json";
    const bool written_now = !fs::exists(now);
    if (written_now) {
      fs::create_directories(now.parent_path());
      write(now, "{}");
    }
    for (const std::string& name : c.unset_at_uninstall) env_.erase(name);

    const Outcome outcome = run(program, {"--uninstall"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, message(SetupMode::kUninstall, SetupLanguage::kEn));
    for (const fs::path& manifest : written) EXPECT_FALSE(fs::exists(manifest)) << manifest;
    EXPECT_FALSE(fs::exists(now));
    EXPECT_FALSE(fs::exists(data / "Kestrova"));
    EXPECT_FALSE(fs::exists(data / "applications/kestrova-uninstall.desktop"));
    fs::remove_all(root_ / "home/.config");
  }
}

// What a folder's mode keeps from being removed is named with the system's reason, every line of it, by its
// own path (a file in a read-only folder inside, not that folder); the program, its receipt and the
// uninstall entry with its icon stay, so that the README's command works again once the mode is mended.
TEST_F(InstallerE2e, WhatFoldersKeepIsNamedAndTheSameCommandFinishesOnceTheyAreMended) {
  const fs::path hosts = browser_manifests()[3].parent_path();
  const std::string denied = " : Permission denied (os error 13)";
  const std::string manifest_line = "manifeste du navigateur " + browser_manifests()[3].string() + denied;
  const auto file_line = [&](const char* name) {
    return "effacement de " + (folder() / name).string() + denied;
  };
  const std::string keys = "trousseau de clés du système : 4 clé(s) non effacée(s)";
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  const struct {
    const char* name;
    std::vector<fs::path> closed;  // folders given the mode below, made with a file inside when missing
    fs::perms mode;
    bool keyring;
    std::vector<std::string> lines;
  } cases[] = {
      {"install folder unlistable, with a file of the user's",
       {folder()},
       fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
       true,
       {"effacement de " + folder().string() + denied}},
      {"a browser's host folder read-only", {hosts}, read_only, true, {manifest_line}},
      // Not even looked into: whether the manifest is still there cannot be told, so it is not gone.
      {"a browser's host folder unsearchable",
       {hosts},
       fs::perms::owner_read | fs::perms::owner_write,
       true,
       {manifest_line}},
      {"host folder and install folder read-only",
       {hosts, folder()},
       read_only,
       true,
       {manifest_line, file_line("com.kestrova.core.json"), file_line("kestrova.ico"), file_line("mine")}},
      {"no keyring and the install folder read-only",
       {folder()},
       read_only,
       false,
       {keys, file_line("com.kestrova.core.json"), file_line("kestrova.ico"), file_line("mine")}},
      {"a folder inside read-only",
       {folder() / "cache" / "sub"},
       read_only,
       true,
       {file_line("cache/sub/held")}},
  };
  const std::string bus = env_["DBUS_SESSION_BUS_ADDRESS"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    ASSERT_EQ(run({"--quiet"}).code, 0);
    write(folder() / "mine", "the user's");
    for (const fs::path& closed : c.closed) {
      if (fs::create_directories(closed)) write(closed / "held", "the user's");
      fs::permissions(closed, c.mode);
    }
    if (!c.keyring) env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "run/no-bus").string();

    const Outcome outcome = run_as_user(installed(), {"--uninstall"});
    for (const fs::path& closed : c.closed) fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(outcome.code, 1);
    std::vector<std::string> expected = c.lines;
    std::ranges::sort(expected);
    EXPECT_EQ(named_lines(outcome.err), expected) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("The uninstall is done, except for this:\n")) << outcome.err;
    expect_rerun_possible();

    env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    const Outcome again = run_as_user(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0) << again.err;
    expect_all_gone();
  }
}

// The uninstall entry goes last: when its own folder refuses it, everything else is gone already and the
// entry alone is named, with the program it runs back in place and the icon it shows; once the folder is
// mended, that program finishes the uninstall, leaving nothing aside.
TEST_F(InstallerE2e, AnUninstallEntryThatCannotGoKeepsTheProgramItRuns) {
  ASSERT_EQ(run({"--quiet"}).code, 0);
  const fs::path entries = desktop_entry().parent_path();
  fs::permissions(entries, fs::perms::owner_read | fs::perms::owner_exec);
  const Outcome outcome = run_as_user(installed(), {"--uninstall"});
  fs::permissions(entries, fs::perms::owner_all);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(named_lines(outcome.err),
            std::vector<std::string>{"entrée de désinstallation " + desktop_entry().string() +
                                     " : Permission denied (os error 13)"})
      << outcome.err;
  expect_rerun_possible_but_the_receipt();
  EXPECT_EQ(read(installed()), read(kBinary));
  EXPECT_FALSE(fs::exists(program_aside()));
  for (const fs::path& manifest : browser_manifests()) EXPECT_FALSE(fs::exists(manifest)) << manifest;

  const Outcome again = run(installed(), {"--uninstall", "--quiet"});
  EXPECT_EQ(again.code, 0) << again.err;
  expect_all_gone();
  EXPECT_FALSE(fs::exists(program_aside()));
}

#if defined(__x86_64__)
// An install folder that cannot go keeps the uninstall entry, with the program it runs and the icon it
// shows: refused its removal (as a security module may refuse it), the program comes back; in a data folder
// that refuses the program's move beside the install folder, which would refuse the folder's removal too,
// it never leaves. Once the cause is gone, that program finishes the uninstall, leaving nothing aside.
TEST_F(InstallerE2e, AnInstallFolderThatCannotGoKeepsTheEntryAndTheProgramItRuns) {
  const std::string denied = " : Permission denied (os error 13)";
  const struct {
    const char* name;
    bool read_only_data_folder;  // else the folder's removal refused
    std::string line;
  } cases[] = {
      {"the folder's removal refused", false, "effacement de " + folder().string() + denied},
      {"a read-only data folder", true, "effacement de " + installed().string() + denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run({"--quiet"}).code, 0);
    const auto data_folder_mode = fs::status(data_home()).permissions();
    Outcome outcome;
    if (c.read_only_data_folder) {
      fs::permissions(data_home(), fs::perms::owner_read | fs::perms::owner_exec);
      outcome = run_as_user(installed(), {"--uninstall"});
      fs::permissions(data_home(), data_folder_mode);
    } else {
      outcome = run_refusing_folder_removal(installed(), {"--uninstall"});
    }
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(named_lines(outcome.err), std::vector<std::string>{c.line}) << outcome.err;
    expect_rerun_possible_but_the_receipt();
    EXPECT_EQ(read(installed()), read(kBinary));
    EXPECT_FALSE(fs::exists(program_aside()));

    const Outcome again = run_as_user(installed(), {"--uninstall"});
    EXPECT_EQ(again.code, 0) << again.err;
    expect_all_gone();
    EXPECT_FALSE(fs::exists(program_aside()));
  }
}
#endif

// Under a umask that takes the owner's read right away, what the browsers and the desktop read stays
// readable by its owner, and the install folder listable: the install works, and so does its uninstall.
// Its owner keeps the right to write them too, as to every file of the user's.
TEST_F(InstallerE2e, AUmaskWithoutTheOwnersReadRightLeavesTheInstallReadable) {
  const auto read_write = fs::perms::owner_read | fs::perms::owner_write;
  for (const mode_t mask : {0477, 0277}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    const Outcome installed_now = run({"--quiet"});
    ::umask(before);
    ASSERT_EQ(installed_now.code, 0);
    std::vector<fs::path> read_by_others = browser_manifests();
    read_by_others.push_back(desktop_entry());
    read_by_others.push_back(folder() / "kestrova.png");
    read_by_others.push_back(receipt());
    for (const fs::path& file : read_by_others) {
      EXPECT_EQ(fs::status(file).permissions() & read_write, read_write) << file;
    }
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::owner_all, fs::perms::owner_all);
    const Outcome uninstalled = run_as_user(installed(), {"--uninstall"});
    EXPECT_EQ(uninstalled.code, 0) << uninstalled.err;
    expect_all_gone();
  }
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  return kr::run_tests_in_keyring_session(argc, argv, true);
}
