// The install and uninstall steps against an in-memory platform that records every call, so that order,
// stops and failure texts show; the Linux platform itself is tested apart.
#include "installer/installer.hpp"

#include "allow_list.hpp"

#include "installer/icon.hpp"
#include "installer/setup_data.hpp"
#include "installer/setup_messages.hpp"
#include "ports/memory_secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kr {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using Path = std::filesystem::path;

constexpr CredentialStoreWording kWording{
    "trousseau de clés du système",
    {"im Schlüsselbund des Systems", "in the system keyring", "del llavero del sistema",
     "du trousseau de clés du système", "del portachiavi di sistema", "in de sleutelbos van het systeem",
     "z systemowej bazy kluczy"},
};
constexpr SetupFileNames kNames{"kestrova-core", "kestrova-core.ancien", "", "kestrova.png"};
// A removal after exit that takes paths of at most 40 characters.
constexpr SetupFileNames kShortNames{"kestrova-core", "kestrova-core.ancien", "", "kestrova.png", 40};

// Erases like the memory store, except for the providers it is told to refuse.
class RefusingStore final : public SecretStore {
 public:
  std::set<std::string, std::less<>> refused;
  std::vector<std::string> erased;
  std::optional<std::string> get(std::string_view) override { return std::nullopt; }
  Result<void> set(std::string_view, std::string_view) override { return {}; }
  Result<void> erase(std::string_view provider) override {
    if (refused.contains(provider)) return std::unexpected(std::string(kSecretEraseRefused));
    erased.emplace_back(provider);
    return {};
  }
};

const char* browser_name(Browser b) {
  switch (b) {
    case Browser::kChrome:
      return "chrome";
    case Browser::kBrave:
      return "brave";
    case Browser::kEdge:
      return "edge";
    case Browser::kChromium:
      return "chromium";
  }
  return "?";
}

// Files and folders by path; a call named in `fail` fails with the text "E<call>". Every call that changes
// something is logged as "<call> <path>"; the lock, the message and the removal after exit are told in
// `events`, in their order.
class FakePlatform final : public SetupPlatform {
 public:
  std::optional<Path> data_folder = Path("/u");
  std::optional<Path> temp = Path("/tmp");
  Path running = "/dl/kestrova-core";
  std::map<Path, std::string> files = {{"/dl/kestrova-core", "new program"}};
  std::set<Path> folders;
  std::set<Path> linked;          // paths whose canonical form is the running program
  std::map<Path, Path> resolved;  // paths reached through a link, and the path behind it
  std::set<Path> unresolvable;    // paths whose canonical form cannot be worked out
  // What stands at a path when it is not what `files` and `folders` say: a file is a program, a folder is
  // something else.
  std::map<Path, FileKind> kinds;
  std::vector<FolderEntry> listing;
  std::map<Path, std::vector<RemovalRefusal>> tree_left;  // what removing a folder leaves, when not failing
  bool listable = true;                      // false: no folder to list there (absent, or a link)
  std::optional<std::string> listing_error;  // there, and refused
  // The browsers' host files where the environment leads (a Linux platform); none: registry keys.
  std::map<Browser, Path> host_files;
  Result<Removal> folder_removal = Removal::kRemoved;
  bool after_exit = true;
  bool runs_elsewhere = false;  // another process runs a program of the install folder
  std::set<Path> held;          // files another program holds without leave to delete them
  const SetupFileNames* names = &kNames;
  std::set<std::string> fail;
  std::shared_ptr<SecretStore> store = std::make_shared<MemorySecretStore>();
  SetupLanguage language = SetupLanguage::kFr;

  std::vector<std::string> log;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, bool>> messages;
  std::optional<PendingRemovals> deferred;
  int environment_reads = 0;

  const SetupFileNames& file_names() const override { return *names; }
  const CredentialStoreWording& credential_store_wording() const override { return kWording; }
  Result<Path> user_data_folder(SetupMode) override {
    ++environment_reads;
    if (!data_folder) return std::unexpected(std::string(kUserFolderMissing));
    return *data_folder;
  }
  std::shared_ptr<void> lock_setup(const Path& install_folder) override {
    events.push_back("lock " + install_folder.string());
    return std::shared_ptr<void>(nullptr, [this](void*) { events.push_back("unlock"); });
  }
  bool removes_after_exit() const override { return after_exit; }
  std::optional<Path> temp_folder() override { return temp; }
  std::uint32_t process_id() override { return 4242; }
  Result<Path> running_program() override {
    if (fails("running_program")) return error("running_program");
    return running;
  }
  Result<void> create_folders(const Path& folder) override {
    log.push_back("create_folders " + folder.string());
    if (fails("create_folders")) return error("create_folders");
    folders.insert(folder);
    return {};
  }
  std::optional<Path> canonical(const Path& path) override {
    if (unresolvable.contains(path)) return std::nullopt;
    if (linked.contains(path)) return running;
    if (const auto behind = resolved.find(path); behind != resolved.end()) return behind->second;
    if (!files.contains(path)) return std::nullopt;
    return path;
  }
  bool exists(const Path& path) override { return files.contains(path) || folders.contains(path); }
  bool is_file(const Path& path) override { return files.contains(path); }
  FileKind file_kind(const Path& path) override {
    if (const auto kind = kinds.find(path); kind != kinds.end()) return kind->second;
    if (files.contains(path)) return FileKind::kProgram;
    return folders.contains(path) ? FileKind::kOther : FileKind::kNone;
  }
  bool program_runs_elsewhere(const Path& folder) override {
    return runs_elsewhere && folder == "/u/Kestrova";
  }
  bool held_by_another(const Path& path) override { return held.contains(path); }
  Result<void> delete_file(const Path& path) override {
    log.push_back("delete " + path.string());
    if (fails("delete " + path.string())) return error("delete");
    if (files.erase(path) == 0) return std::unexpected(std::string("absent"));
    return {};
  }
  Result<void> rename_replacing(const Path& from, const Path& to) override {
    log.push_back("rename " + from.string() + " -> " + to.string());
    if (fails("rename " + from.string())) return error("rename");
    // What cannot be deleted (a running program) cannot be deleted where it goes either.
    if (fails("delete " + from.string())) fail.insert("delete " + to.string());
    files[to] = files[from];
    files.erase(from);
    return {};
  }
  Result<void> copy_program(const Path& from, const Path& to) override {
    log.push_back("copy " + from.string() + " -> " + to.string());
    if (fails("copy")) return error("copy");
    files[to] = files.at(from);
    return {};
  }
  Result<void> write_file(const Path& path, std::string_view bytes) override {
    log.push_back("write " + path.string());
    if (fails("write " + path.string())) return error("write");
    files[path] = std::string(bytes);
    return {};
  }
  Result<std::optional<std::vector<FolderEntry>>> list_folder(const Path& folder) override {
    log.push_back("list " + folder.string());
    if (listing_error) return std::unexpected(*listing_error);
    if (!listable) return std::nullopt;
    return listing;
  }
  Result<std::optional<std::string>> read_file(const Path& path) override {
    if (fails("read " + path.string())) return error("read");
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
  std::vector<RemovalRefusal> remove_tree(const Path& folder) override {
    log.push_back("remove_tree " + folder.string());
    if (fails("remove_tree " + folder.string())) return {{folder, "Eremove_tree"}};
    if (const auto left = tree_left.find(folder); left != tree_left.end()) return left->second;
    return {};
  }
  Result<Removal> remove_empty_folder(const Path& folder) override {
    log.push_back("remove_folder " + folder.string());
    return folder_removal;
  }
  std::optional<Path> browser_host_file(Browser browser) override {
    const auto found = host_files.find(browser);
    if (found == host_files.end()) return std::nullopt;
    return found->second;
  }
  bool in_browser_folder(const Path& file) override {
    static const std::set<Path> browsers = {"google-chrome", "Brave-Browser", "microsoft-edge", "chromium"};
    return browsers.contains(file.parent_path().parent_path().filename());
  }
  std::optional<std::string> register_browser_host(Browser browser, const Path& manifest_path,
                                                   std::string_view manifest) override {
    const std::string name = browser_name(browser);
    log.push_back("register " + name + " " + manifest_path.string());
    registered[name] = std::string(manifest);
    return refusal("register " + name);
  }
  std::optional<std::string> remove_browser_host(Browser browser) override {
    const std::string name = browser_name(browser);
    log.push_back("unregister " + name);
    return refusal("unregister " + name);
  }
  std::optional<std::string> write_uninstall_entry(std::span<const UninstallValue> values) override {
    log.push_back("uninstall_entry");
    entry.assign(values.begin(), values.end());
    return refusal("uninstall_entry");
  }
  std::optional<std::string> remove_uninstall_entry() override {
    log.push_back("remove_uninstall_entry");
    return refusal("remove_uninstall_entry");
  }
  std::string uninstall_entry_place() override { return "/u/applications/kestrova-uninstall.desktop"; }
  std::shared_ptr<SecretStore> secret_store() override {
    log.push_back("purge");
    return store;
  }
  SetupLanguage user_language() override { return language; }
  void show_message(std::string_view text, bool failed) override {
    events.push_back("message");
    messages.emplace_back(text, failed);
  }
  // Refused with "Esign_in" when "sign_in" fails, only checked or also written.
  Result<void> can_remove_at_sign_in(const std::vector<Path>& files,
                                     const std::optional<Path>& folder) override {
    log.push_back("can_remove_at_sign_in" + sign_in_paths(files, folder));
    if (fails("sign_in")) return error("sign_in");
    return {};
  }
  Result<void> remove_at_sign_in(const std::vector<Path>& files, const std::optional<Path>& folder) override {
    log.push_back("remove_at_sign_in" + sign_in_paths(files, folder));
    if (fails("sign_in") || fails("write sign_in")) return error("sign_in");
    return {};
  }
  Result<void> start_deferred_removal(const PendingRemovals& pending) override {
    events.push_back("start_removal");
    if (fails("start_removal")) return error("start_removal");
    deferred = pending;
    return {};
  }
  void release_deferred_removal() override { events.push_back("release_removal"); }

  std::map<std::string, std::string> registered;
  std::vector<UninstallValue> entry;

 private:
  bool fails(const std::string& call) const { return fail.contains(call); }
  static std::string sign_in_paths(const std::vector<Path>& files, const std::optional<Path>& folder) {
    std::string text;
    for (const Path& file : files) text += " " + file.string();
    if (folder) text += " rmdir " + folder->string();
    return text;
  }
  std::optional<std::string> refusal(const std::string& call) const {
    if (!fails(call)) return std::nullopt;
    return "E" + call;
  }
  static std::unexpected<std::string> error(const std::string& call) { return std::unexpected("E" + call); }
};

int run(FakePlatform& platform, std::vector<std::string> args) {
  return install_or_uninstall(args, platform);
}

const std::string kInstallDone =
    "Kestrova est installé.\n\nRetourne dans l'extension et clique sur « Vérifier l'installation ».\n"
    "Si rien ne change, ferme toutes les fenêtres de ton navigateur, puis rouvre-le.";
std::string install_failed(std::string_view failure) {
  return "L'installation n'a pas pu se terminer :\n" + std::string(failure) +
         "\n\nFerme ton navigateur, puis réessaie.";
}
// A file no browser holds stopped it: closing the browser would not help.
std::string install_failed_on_file(std::string_view failure) {
  return "L'installation n'a pas pu se terminer :\n" + std::string(failure) +
         "\n\nFais en sorte que ce fichier puisse être modifié (ferme le programme qui l'a ouvert), puis "
         "réessaie.";
}
const std::string kUninstallDone =
    "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du trousseau de clés du "
    "système.\n\nPour finir, retire aussi l'extension de ton navigateur.";
std::string uninstall_incomplete(std::string_view failure) {
  return "La désinstallation est faite, sauf ceci :\n" + std::string(failure) +
         "\n\nFerme ton navigateur, puis relance la désinstallation.";
}

// The uninstall that stopped short for what its next run passes over.
std::string uninstall_stopped_short(std::string_view stays, std::string_view passed_over) {
  return "La désinstallation est faite, sauf ceci :\n" + std::string(stays) +
         "\n\nCela reste à cause de ceci, que la prochaine désinstallation laissera de côté :\n" +
         std::string(passed_over) + "\n\nRelance la désinstallation pour finir.";
}

const std::vector<std::string> kFreshInstallLog = {
    "create_folders /u/Kestrova",
    "copy /dl/kestrova-core -> /u/Kestrova/kestrova-core",
    "write /u/Kestrova/com.kestrova.core.json",
    "write /u/Kestrova/kestrova.ico",
    "write /u/Kestrova/kestrova.png",
    "register chrome /u/Kestrova/com.kestrova.core.json",
    "register brave /u/Kestrova/com.kestrova.core.json",
    "register edge /u/Kestrova/com.kestrova.core.json",
    "register chromium /u/Kestrova/com.kestrova.core.json",
    "uninstall_entry",
};

TEST(InstallerArguments, ChooseTheModeOrAreRefusedBeforeAnythingIsRead) {
  enum class Outcome { kInstall, kUninstall, kRefused };
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    bool quiet;
  } cases[] = {
      {{}, Outcome::kInstall, false},
      {{"--install"}, Outcome::kInstall, false},
      {{"--quiet"}, Outcome::kInstall, true},
      {{"--quiet", "--install"}, Outcome::kInstall, true},
      {{"--install", "--quiet"}, Outcome::kInstall, true},
      {{"--quiet", "--install", "--quiet"}, Outcome::kInstall, true},
      {{"--uninstall"}, Outcome::kUninstall, false},
      {{"--quiet", "--uninstall"}, Outcome::kUninstall, true},
      {{"--uninstall", "--quiet"}, Outcome::kUninstall, true},
      {{"--Install"}, Outcome::kRefused, false},
      {{"-install"}, Outcome::kRefused, false},
      {{"--QUIET"}, Outcome::kRefused, false},
      {{"--install", "--install"}, Outcome::kRefused, false},
      {{"--install", "--uninstall"}, Outcome::kRefused, false},
      {{"--uninstall", "--uninstall", "--quiet"}, Outcome::kRefused, false},
      {{""}, Outcome::kRefused, false},
      {{"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdie/"}, Outcome::kRefused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakePlatform platform;
    const int code = run(platform, c.args);
    switch (c.outcome) {
      case Outcome::kRefused:
        EXPECT_EQ(code, 2);
        EXPECT_EQ(platform.environment_reads, 0);
        EXPECT_THAT(platform.log, IsEmpty());
        EXPECT_THAT(platform.messages, IsEmpty());
        break;
      case Outcome::kInstall:
        EXPECT_EQ(code, 0);
        EXPECT_EQ(platform.log, kFreshInstallLog);
        EXPECT_EQ(platform.messages.size(), c.quiet ? 0u : 1u);
        break;
      case Outcome::kUninstall:
        EXPECT_EQ(code, 0);
        EXPECT_EQ(platform.log.front(), "unregister chrome");
        EXPECT_EQ(platform.messages.size(), c.quiet ? 0u : 1u);
        break;
    }
  }
}

TEST(Installer, FreshInstallWritesEverythingInOrderAndReports) {
  FakePlatform platform;
  EXPECT_EQ(run(platform, {}), 0);
  EXPECT_EQ(platform.log, kFreshInstallLog);
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "new program");
  const std::string manifest = build_host_manifest("/u/Kestrova/kestrova-core", allowed_extension_ids());
  EXPECT_EQ(platform.files.at("/u/Kestrova/com.kestrova.core.json"), manifest);
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova.ico"), build_icon_file());
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova.png"), build_icon_png(48));
  for (const auto& [browser, text] : platform.registered) EXPECT_EQ(text, manifest) << browser;
  EXPECT_EQ(platform.entry, uninstall_entry_values(install_paths("/u", kNames)));
  EXPECT_THAT(platform.messages, ElementsAre(std::pair(kInstallDone, false)));
  EXPECT_FALSE(platform.deferred);
  // Locked for the steps only, never while the message waits for the user.
  EXPECT_THAT(platform.events, ElementsAre("lock /u/Kestrova", "unlock", "message"));
}

TEST(Installer, ReinstallKeepsTheReplacedProgramAsTheOldOne) {
  FakePlatform platform;
  platform.files["/u/Kestrova/kestrova-core"] = "installed program";
  platform.files["/u/Kestrova/kestrova-core.ancien"] = "older program";
  EXPECT_EQ(run(platform, {"--install"}), 0);
  EXPECT_EQ(std::vector(platform.log.begin() + 1, platform.log.begin() + 4),
            (std::vector<std::string>{
                "delete /u/Kestrova/kestrova-core.ancien",
                "rename /u/Kestrova/kestrova-core -> /u/Kestrova/kestrova-core.ancien",
                "copy /dl/kestrova-core -> /u/Kestrova/kestrova-core",
            }));
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core.ancien"), "installed program");
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "new program");
}

TEST(Installer, TheInstalledProgramRewritesAllButItself) {
  FakePlatform platform;
  platform.files["/u/Kestrova/kestrova-core"] = "installed program";
  platform.linked.insert("/u/Kestrova/kestrova-core");
  EXPECT_EQ(run(platform, {}), 0);
  std::vector<std::string> expected = kFreshInstallLog;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(platform.log, expected);
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "installed program");
}

TEST(Installer, StopsAtTheFirstFailureAndUndoesNothing) {
  const struct {
    const char* failing;
    std::optional<std::string> failure;  // none: the failure is passed over
    std::size_t steps_done;              // entries of the fresh install's log that still happen
  } cases[] = {
      {"running_program", "Erunning_program", 0},
      {"create_folders", "dossier d'installation : Ecreate_folders", 1},
      {"copy", "copie du programme : Ecopy", 2},
      {"write /u/Kestrova/com.kestrova.core.json",
       install_failed_on_file("manifeste /u/Kestrova/com.kestrova.core.json : Ewrite"), 3},
      {"write /u/Kestrova/kestrova.ico", std::nullopt, 10},
      {"write /u/Kestrova/kestrova.png", std::nullopt, 10},
      {"register chrome", "Eregister chrome", 6},
      {"register edge", "Eregister edge", 8},
      {"register chromium", "Eregister chromium", 9},
      {"uninstall_entry", "Euninstall_entry", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakePlatform platform;
    platform.fail.insert(c.failing);
    EXPECT_EQ(run(platform, {}), c.failure ? 1 : 0);
    EXPECT_EQ(platform.log, std::vector(kFreshInstallLog.begin(), kFreshInstallLog.begin() + c.steps_done));
    const std::string text = !c.failure                                 ? kInstallDone
                             : c.failure->starts_with("L'installation") ? *c.failure
                                                                        : install_failed(*c.failure);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(text, c.failure.has_value())));
  }
}

// The replaced program goes back where the manifests point when the new one cannot be copied (a full disk),
// or when its manifest or the receipt cannot be written (a read-only file): the install stays as it was.
TEST(Installer, AReinstallThatCannotWriteItsFilesPutsTheInstalledProgramBack) {
  const Path receipt = "/u/Kestrova/kestrova-installation.txt";
  const struct {
    std::string failing;
    std::vector<std::string> tried;  // after the rename of the installed program
    std::string message;
  } cases[] = {
      {"copy", {}, install_failed("copie du programme : Ecopy")},
      {"write /u/Kestrova/com.kestrova.core.json",
       {"write /u/Kestrova/com.kestrova.core.json"},
       install_failed_on_file("manifeste /u/Kestrova/com.kestrova.core.json : Ewrite")},
      {"write " + receipt.string(),
       {"write /u/Kestrova/com.kestrova.core.json", "write " + receipt.string()},
       install_failed("reçu d'installation " + receipt.string() + " : Ewrite")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakePlatform platform;
    platform.host_files = {
        {Browser::kChrome, "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json"}};
    platform.files["/u/Kestrova/kestrova-core"] = "installed program";
    platform.fail = {c.failing};
    EXPECT_EQ(run(platform, {}), 1);
    std::vector<std::string> expected = {
        "delete /u/Kestrova/kestrova-core.ancien",
        "rename /u/Kestrova/kestrova-core -> /u/Kestrova/kestrova-core.ancien",
        "copy /dl/kestrova-core -> /u/Kestrova/kestrova-core",
    };
    expected.insert(expected.end(), c.tried.begin(), c.tried.end());
    expected.push_back("rename /u/Kestrova/kestrova-core.ancien -> /u/Kestrova/kestrova-core");
    EXPECT_EQ(std::vector(platform.log.begin() + 1, platform.log.end()), expected);
    EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "installed program");
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(c.message, true)));
  }
}

// A program path that a browser starting the host through the system's shell would read otherwise is told
// at the install, which is done: every file and key is written.
TEST(Installer, AProgramPathTheBrowsersShellWouldMisreadIsToldAndTheInstallIsDone) {
  static constexpr SetupFileNames kShellNames{
      "kestrova-core", "kestrova-core.ancien", "", "kestrova.png", 0, "%"};
  const struct {
    const char* data_folder;
    const SetupFileNames* names;
    bool told;
  } cases[] = {{"/u%OS%", &kShellNames, true}, {"/u", &kShellNames, false}, {"/u%OS%", &kNames, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_folder);
    FakePlatform platform;
    platform.names = c.names;
    platform.data_folder = Path(c.data_folder);
    EXPECT_EQ(run(platform, {}), 0);
    EXPECT_EQ(platform.log.back(), "uninstall_entry");
    SetupReport report;
    if (c.told) report.host_path_misread = "/u%OS%/Kestrova/kestrova-core";
    EXPECT_THAT(platform.messages,
                ElementsAre(std::pair(
                    setup_message(SetupMode::kInstall, SetupLanguage::kFr, report, kWording), false)));
    EXPECT_EQ(platform.messages.front().first != kInstallDone, c.told);
  }
}

TEST(Installer, AnOldProgramThatCannotBeReplacedStopsBeforeTheCopy) {
  FakePlatform platform;
  platform.files["/u/Kestrova/kestrova-core"] = "installed program";
  platform.fail = {"delete /u/Kestrova/kestrova-core.ancien", "rename /u/Kestrova/kestrova-core"};
  EXPECT_EQ(run(platform, {"--quiet"}), 1);
  EXPECT_EQ(platform.log.back(), "rename /u/Kestrova/kestrova-core -> /u/Kestrova/kestrova-core.ancien");
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "installed program");
  EXPECT_THAT(platform.messages, IsEmpty());
}

TEST(Installer, WithoutAUserFolderNeitherModeTouchesAnything) {
  for (const char* mode : {"--install", "--uninstall"}) {
    SCOPED_TRACE(mode);
    FakePlatform platform;
    platform.data_folder.reset();
    EXPECT_EQ(run(platform, {mode}), 1);
    EXPECT_THAT(platform.log, IsEmpty());
    const std::string failure = "dossier de l'utilisateur introuvable";
    const std::string text =
        std::string_view(mode) == "--install"
            ? install_failed(failure)
            : "La désinstallation n'a pas pu commencer :\n" + failure + "\n\nRien n'a été retiré.";
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(text, true)));
  }
}

class UninstallTest : public testing::Test {
 protected:
  void SetUp() override {
    auto memory = std::make_shared<MemorySecretStore>();
    for (const char* id : {"gemini", "openai", "anthropic", "mistral", "other"}) {
      ASSERT_TRUE(memory->set(id, "key"));
    }
    store_ = memory;
    platform_.store = memory;
  }

  FakePlatform platform_;
  std::shared_ptr<MemorySecretStore> store_;
};

// What a rerun needs: the uninstall entry with the icon it shows, the program it runs and the receipt (an
// install on a system whose browsers read files has one). The program is moved aside where the system
// removes files after exit, and deleted once the entry went.
const std::vector<std::string> kRerunNeedsLog = {
    "delete /u/Kestrova/kestrova-installation.txt",
    "delete /u/Kestrova/kestrova.png",
    "rename /u/Kestrova/kestrova-core -> /tmp/kestrova-a-supprimer-4242-0",
    "remove_folder /u/Kestrova",
    "remove_uninstall_entry",
    "delete /tmp/kestrova-a-supprimer-4242-0",
};

std::vector<std::string> tail(const std::vector<std::string>& log, std::size_t n) {
  return std::vector(log.end() - static_cast<std::ptrdiff_t>(std::min(n, log.size())), log.end());
}

bool kept_for_a_rerun(const FakePlatform& platform) {
  return std::ranges::none_of(platform.log, [](const std::string& call) {
    return call == "remove_uninstall_entry" || call == "delete /u/Kestrova/kestrova.png" ||
           call == "delete /u/Kestrova/kestrova-core" ||
           call.starts_with("rename /u/Kestrova/kestrova-core ") ||
           call == "delete /u/Kestrova/kestrova-installation.txt" || call.starts_with("remove_folder");
  });
}

TEST_F(UninstallTest, RemovesRegistrationsKeysAndFilesThenWhatARerunNeeds) {
  platform_.listing = {{"/u/Kestrova/kestrova-core", false},
                       {"/u/Kestrova/kestrova.png", false},
                       {"/u/Kestrova/cache", true},
                       {"/u/Kestrova/kestrova-installation.txt", false},
                       {"/u/Kestrova/link-to-elsewhere", false}};
  platform_.files["/u/Kestrova/kestrova-core"] = "program";
  platform_.files["/u/Kestrova/kestrova.png"] = "icon";
  platform_.files["/u/Kestrova/link-to-elsewhere"] = "link";
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  std::vector<std::string> expected = {"unregister chrome",
                                       "unregister brave",
                                       "unregister edge",
                                       "unregister chromium",
                                       "purge",
                                       "list /u/Kestrova",
                                       "remove_tree /u/Kestrova/cache",
                                       "delete /u/Kestrova/link-to-elsewhere"};
  expected.insert(expected.end(), kRerunNeedsLog.begin(), kRerunNeedsLog.end());
  EXPECT_EQ(platform_.log, expected);
  for (const char* id : {"gemini", "openai", "anthropic", "mistral"})
    EXPECT_EQ(store_->get(id), std::nullopt);
  EXPECT_EQ(store_->get("other"), "key");
  EXPECT_THAT(platform_.messages, ElementsAre(std::pair(kUninstallDone, false)));
  EXPECT_FALSE(platform_.deferred);
}

// Every failure is named, one line each; the uninstall entry, the program and the receipt stay, so that the
// same command can be run again once the cause is gone.
TEST_F(UninstallTest, EveryStepRunsAndEveryFailureIsNamedWhileARerunStaysPossible) {
  const struct {
    std::set<std::string> fail;
    std::set<std::string, std::less<>> refused_keys;
    std::string failure;
  } cases[] = {
      {{"unregister brave"}, {}, "Eunregister brave"},
      {{}, {"openai"}, "trousseau de clés du système : 1 clé(s) non effacée(s)"},
      {{},
       {"gemini", "mistral", "anthropic", "openai"},
       "trousseau de clés du système : 4 clé(s) non effacée(s)"},
      {{"delete /u/Kestrova/icon"}, {}, "effacement de /u/Kestrova/icon : Edelete"},
      {{"unregister edge", "unregister chromium", "delete /u/Kestrova/icon", "remove_tree /u/Kestrova/cache"},
       {"gemini"},
       "Eunregister edge\nEunregister chromium\n"
       "trousseau de clés du système : 1 clé(s) non effacée(s)\n"
       "effacement de /u/Kestrova/icon : Edelete\neffacement de /u/Kestrova/cache : Eremove_tree"},
  };
  for (const bool after_exit : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.failure);
      FakePlatform platform;
      platform.after_exit = after_exit;
      auto store = std::make_shared<RefusingStore>();
      store->refused = c.refused_keys;
      platform.store = store;
      platform.fail = c.fail;
      platform.fail.insert("rename /u/Kestrova/icon");
      platform.listing = {
          {"/u/Kestrova/kestrova-core", false}, {"/u/Kestrova/icon", false}, {"/u/Kestrova/cache", true}};
      platform.files = {{"/u/Kestrova/kestrova-core", "program"},
                        {"/u/Kestrova/icon", "icon"},
                        {"/u/Kestrova/kestrova-installation.txt", ""}};
      EXPECT_EQ(run(platform, {"--uninstall"}), 1);
      EXPECT_EQ(store->erased.size(), 4 - c.refused_keys.size());
      EXPECT_THAT(platform.log, testing::IsSupersetOf({"unregister chromium", "delete /u/Kestrova/icon",
                                                       "remove_tree /u/Kestrova/cache"}));
      EXPECT_TRUE(kept_for_a_rerun(platform));
      EXPECT_TRUE(platform.files.contains("/u/Kestrova/kestrova-core"));
      EXPECT_THAT(platform.messages, ElementsAre(std::pair(uninstall_incomplete(c.failure), true)));
      EXPECT_FALSE(platform.deferred);
    }
  }
}

// Where nothing is removed after exit, the program waits beside the install folder, on its file system.
const Path kProgramBesideTheFolder = "/u/.kestrova-core.a-supprimer";

// The last steps go one after the other only while nothing is left: the receipt, the icon the uninstall
// entry shows, the program it runs, the folder, then the entry. Whatever stays keeps the entry, with the
// program and the icon: the program, moved aside rather than deleted (into the temporary folder where the
// system removes files after exit, else beside the install folder), comes back, and the icon is written
// again.
TEST_F(UninstallTest, WhatARerunNeedsGoesInOrderAndComesBackWhenALaterStepFails) {
  const std::string png = build_icon_png(kDesktopIconSize);
  const struct {
    std::set<std::string> failing;
    Result<Removal> folder;
    std::size_t calls;  // of the last steps' log
    std::string failure;
    // Where nothing is removed after exit, when it differs: the refused move is named, nothing deleted.
    std::optional<std::string> failure_beside = std::nullopt;
  } cases[] = {
      {{"delete /u/Kestrova/kestrova-installation.txt"},
       Removal::kRemoved,
       1,
       "effacement de /u/Kestrova/kestrova-installation.txt : Edelete"},
      {{"delete /u/Kestrova/kestrova.png"},
       Removal::kRemoved,
       2,
       "effacement de /u/Kestrova/kestrova.png : Edelete"},
      {{"delete /u/Kestrova/kestrova-core", "rename /u/Kestrova/kestrova-core"},
       Removal::kRemoved,
       3,
       "effacement de /u/Kestrova/kestrova-core : Edelete",
       "effacement de /u/Kestrova/kestrova-core : Erename"},
      {{}, std::unexpected(std::string("Erm")), 4, "effacement de /u/Kestrova : Erm"},
      {{"remove_uninstall_entry"}, Removal::kRemoved, 5, "Eremove_uninstall_entry"},
      {{"remove_uninstall_entry"}, Removal::kRefused, 5, "Eremove_uninstall_entry"},
  };
  for (const bool after_exit : {true, false}) {
    for (const auto& c : cases) {
      const std::string failure = after_exit ? c.failure : c.failure_beside.value_or(c.failure);
      SCOPED_TRACE(failure + (after_exit ? " (removal after exit)" : ""));
      FakePlatform platform;
      platform.after_exit = after_exit;
      platform.files = {{"/u/Kestrova/kestrova-core", "program"},
                        {"/u/Kestrova/kestrova.png", "icon"},
                        {"/u/Kestrova/kestrova-installation.txt", ""}};
      platform.fail = c.failing;
      platform.folder_removal = c.folder;
      EXPECT_EQ(run(platform, {"--uninstall"}), 1);
      std::vector<std::string> expected(kRerunNeedsLog.begin(),
                                        kRerunNeedsLog.begin() + static_cast<long>(c.calls));
      if (!after_exit && c.calls >= 3) {
        expected[2] = "rename /u/Kestrova/kestrova-core -> " + kProgramBesideTheFolder.string();
      }
      const auto first = std::ranges::find(platform.log, kRerunNeedsLog.front());
      ASSERT_NE(first, platform.log.end());
      // Nothing after the step that failed but what puts the program and the icon back.
      EXPECT_EQ(std::vector(first, std::min(first + static_cast<long>(c.calls), platform.log.end())),
                expected);
      EXPECT_THAT(platform.messages, ElementsAre(std::pair(uninstall_incomplete(failure), true)));
      EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-core"), "program");
      // Written again once deleted.
      EXPECT_TRUE(platform.files.at("/u/Kestrova/kestrova.png") == (c.calls <= 2 ? "icon" : png));
      // Nothing waits aside, and the folder the program is back in is not removed.
      EXPECT_FALSE(platform.files.contains("/tmp/kestrova-a-supprimer-4242-0"));
      EXPECT_FALSE(platform.files.contains(kProgramBesideTheFolder));
      EXPECT_FALSE(platform.deferred);
    }
  }
}

// Where nothing is removed after exit, the program moved beside the install folder is deleted once the
// entry that runs it went. A refused move leaves it in place, named, and the entry with it, since the
// folder's removal would be refused too; only behind a link in the folder's place (maybe to another file
// system) does it go outright, as the link does. Not put back, it waits beside the folder, named, never
// handed to a removal: the next run takes it up again. Each time, the next run finishes once the cause is
// gone, leaving nothing aside.
TEST_F(UninstallTest, WithoutARemovalAfterExitTheProgramWaitsBesideTheFolder) {
  const std::string program = "/u/Kestrova/kestrova-core";
  const std::string beside = kProgramBesideTheFolder.string();
  const std::string move = "rename " + program + " -> " + beside;
  const struct {
    const char* name;
    bool listable;
    std::set<std::string> fail;
    std::vector<std::string> last_steps;
    std::optional<std::string> failure;
    std::optional<Path> program_at;  // at the end of the first run
  } cases[] = {
      {"nothing refused",
       true,
       {},
       {move, "remove_folder /u/Kestrova", "remove_uninstall_entry", "delete " + beside},
       std::nullopt,
       std::nullopt},
      {"the move refused",
       true,
       {"rename " + program},
       {"delete /u/Kestrova/kestrova.png", move, "write /u/Kestrova/kestrova.png"},
       "effacement de " + program + " : Erename",
       program},
      {"the move refused behind a link",
       false,
       {"rename " + program},
       {move, "delete " + program, "remove_folder /u/Kestrova", "remove_uninstall_entry"},
       std::nullopt,
       std::nullopt},
      {"the move back refused",
       true,
       {"remove_uninstall_entry", "rename " + beside},
       {"remove_uninstall_entry", "create_folders /u/Kestrova", "rename " + beside + " -> " + program,
        "write /u/Kestrova/kestrova.png"},
       "Eremove_uninstall_entry\neffacement de " + beside + " : Erename",
       kProgramBesideTheFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.after_exit = false;
    platform.listable = c.listable;
    platform.listing = {{program, false}, {"/u/Kestrova/kestrova.png", false}};
    platform.files = {{program, "program"}, {"/u/Kestrova/kestrova.png", "icon"}};
    platform.fail = c.fail;
    EXPECT_EQ(run(platform, {"--uninstall"}), c.failure ? 1 : 0);
    EXPECT_THAT(tail(platform.log, c.last_steps.size()), ElementsAreArray(c.last_steps));
    const std::string text = c.failure ? uninstall_incomplete(*c.failure) : kUninstallDone;
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(text, c.failure.has_value())));
    for (const Path& at : {Path(program), kProgramBesideTheFolder}) {
      EXPECT_EQ(platform.files.contains(at), at == c.program_at) << at;
    }
    EXPECT_FALSE(platform.deferred);

    platform.fail.clear();
    platform.log.clear();
    EXPECT_EQ(run(platform, {"--uninstall", "--quiet"}), 0);
    if (c.program_at) {
      EXPECT_THAT(platform.log, testing::Contains("delete " + beside));
    }
    EXPECT_FALSE(platform.files.contains(program));
    EXPECT_FALSE(platform.files.contains(kProgramBesideTheFolder));
  }

  // Taken up from beside the folder, it is left to the removal after exit when it cannot be deleted, as
  // when the run moved it there itself.
  FakePlatform platform;
  platform.after_exit = false;
  platform.files = {{kProgramBesideTheFolder, "program"}};
  platform.fail = {"delete " + beside};
  EXPECT_EQ(run(platform, {"--uninstall", "--quiet"}), 0);
  ASSERT_TRUE(platform.deferred);
  EXPECT_THAT(platform.deferred->files, ElementsAre(kProgramBesideTheFolder));
}

// A file that can be neither deleted nor moved aside stays for good: named, like a folder inside that
// cannot be removed, whether or not the platform removes files after exit; what a folder inside keeps is
// named itself, each thing on its line. What was moved aside still goes after exit.
TEST_F(UninstallTest, WhatCanNeitherBeDeletedNorSetAsideIsNamed) {
  platform_.listing = {{"/u/Kestrova/a", false},
                       {"/u/Kestrova/busy", false},
                       {"/u/Kestrova/stuck", false},
                       {"/u/Kestrova/cache", true},
                       {"/u/Kestrova/data", true}};
  platform_.files = {{"/u/Kestrova/a", ""}, {"/u/Kestrova/busy", ""}, {"/u/Kestrova/stuck", ""}};
  platform_.fail = {"delete /u/Kestrova/busy", "delete /u/Kestrova/stuck", "rename /u/Kestrova/stuck",
                    "remove_tree /u/Kestrova/cache"};
  platform_.tree_left = {
      {"/u/Kestrova/data", {{"/u/Kestrova/data/sub/held", "Eheld"}, {"/u/Kestrova/data/open", "Eopen"}}}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(
      tail(platform_.log, 7),
      ElementsAre("delete /u/Kestrova/a", "delete /u/Kestrova/busy",
                  "rename /u/Kestrova/busy -> /tmp/kestrova-a-supprimer-4242-0", "delete /u/Kestrova/stuck",
                  "rename /u/Kestrova/stuck -> /tmp/kestrova-a-supprimer-4242-1",
                  "remove_tree /u/Kestrova/cache", "remove_tree /u/Kestrova/data"));
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(uninstall_incomplete("effacement de /u/Kestrova/stuck : Edelete\n"
                                                         "effacement de /u/Kestrova/cache : Eremove_tree\n"
                                                         "effacement de /u/Kestrova/data/sub/held : Eheld\n"
                                                         "effacement de /u/Kestrova/data/open : Eopen"),
                                    true)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_FALSE(platform_.deferred->folder);
}

// The shell's "del" on a link to a folder would empty the folder it leads to: such a link is never set
// aside, and stays, named.
TEST_F(UninstallTest, ALinkToAFolderThatCannotGoIsNeverSetAside) {
  platform_.listing = {{"/u/Kestrova/lien", false, true}, {"/u/Kestrova/busy", false}};
  platform_.files = {{"/u/Kestrova/lien", ""}, {"/u/Kestrova/busy", ""}};
  platform_.fail = {"delete /u/Kestrova/lien", "delete /u/Kestrova/busy"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(tail(platform_.log, 3),
              ElementsAre("delete /u/Kestrova/lien", "delete /u/Kestrova/busy",
                          "rename /u/Kestrova/busy -> /tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(uninstall_incomplete("effacement de /u/Kestrova/lien : Edelete"), true)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
}

// A folder that cannot be listed (a link in its place, whose listing would be another folder's) loses the
// installer's own files by name and nothing else; the program, which cannot be deleted while it runs, is
// set aside last, the absent ones are no matter.
TEST_F(UninstallTest, AFolderThatCannotBeListedLosesOnlyTheInstallersOwnFiles) {
  platform_.listable = false;
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"},
                     {"/u/Kestrova/kestrova.png", "icon"},
                     {"/u/Kestrova/mine", "the user's"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core"};
  EXPECT_EQ(run(platform_, {"--uninstall", "--quiet"}), 0);
  EXPECT_THAT(tail(platform_.log, 10),
              ElementsAre("list /u/Kestrova", "delete /u/Kestrova/kestrova-core.ancien",
                          "delete /u/Kestrova/com.kestrova.core.json", "delete /u/Kestrova/kestrova.ico",
                          "delete /u/Kestrova/kestrova-installation.txt", "delete /u/Kestrova/kestrova.png",
                          "rename /u/Kestrova/kestrova-core -> /tmp/kestrova-a-supprimer-4242-0",
                          "remove_folder /u/Kestrova", "remove_uninstall_entry",
                          "delete /tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_THAT(platform_.files, ElementsAre(std::pair(Path("/tmp/kestrova-a-supprimer-4242-0"), "program"),
                                           std::pair(Path("/u/Kestrova/mine"), "the user's")));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_FALSE(platform_.deferred->folder);
}

// Through a link in the folder's place, a receipt that cannot be taken goes by its name too; the program and
// the uninstall entry stay for the next run.
TEST_F(UninstallTest, AReceiptThatCannotBeTakenGoesByItsNameWhenTheFolderIsNotListed) {
  platform_.listable = false;
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"},
                     {"/u/Kestrova/kestrova-installation.txt", "/etc/passwd\n"}};
  EXPECT_EQ(run(platform_, {"--uninstall", "--quiet"}), 1);
  EXPECT_THAT(platform_.files, ElementsAre(std::pair(Path("/u/Kestrova/kestrova-core"), "program")));
  EXPECT_EQ(std::ranges::count(platform_.log, "remove_uninstall_entry"), 0);
}

// A folder that is there but cannot be listed may hold more than the installer's files: they go by name,
// the folder is named with the reason, and what a rerun needs stays.
TEST_F(UninstallTest, AFolderThatRefusesItsListingIsNamedAndKeepsWhatARerunNeeds) {
  platform_.listing_error = "Permission denied";
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/com.kestrova.core.json", "{}"}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_FALSE(platform_.files.contains("/u/Kestrova/com.kestrova.core.json"));
  EXPECT_TRUE(platform_.files.contains("/u/Kestrova/kestrova-core"));
  EXPECT_TRUE(kept_for_a_rerun(platform_));
  EXPECT_THAT(
      platform_.messages,
      ElementsAre(std::pair(uninstall_incomplete("effacement de /u/Kestrova : Permission denied"), true)));
}

// Readied before the message, so that one that cannot start is told; let go once the message has been seen.
TEST_F(UninstallTest, TheRemovalAfterExitIsReadiedBeforeTheMessageAndLetGoAfterIt) {
  platform_.listing = {{"/u/Kestrova/busy", false}};
  platform_.files = {{"/u/Kestrova/busy", ""}};
  platform_.fail = {"delete /u/Kestrova/busy"};
  platform_.folder_removal = Removal::kRefused;
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_THAT(platform_.events,
              ElementsAre("lock /u/Kestrova", "start_removal", "unlock", "message", "release_removal"));
  EXPECT_THAT(platform_.messages, ElementsAre(std::pair(kUninstallDone, false)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_EQ(platform_.deferred->folder, Path("/u/Kestrova"));
}

// What was left to a removal that cannot start stays: the uninstall names it, with every other failure.
TEST_F(UninstallTest, ARemovalAfterExitThatCannotStartNamesWhatIsLeft) {
  const std::string aside = "effacement de /tmp/kestrova-a-supprimer-4242-0 : Estart_removal";
  const struct {
    std::set<std::string> also_failing;
    std::string failure;
  } cases[] = {{{}, aside + "\neffacement de /u/Kestrova : Estart_removal"},
               {{"unregister edge"}, "Eunregister edge\n" + aside}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    FakePlatform platform;
    platform.listing = {{"/u/Kestrova/busy", false}};
    platform.files = {{"/u/Kestrova/busy", ""}};
    platform.fail = {"delete /u/Kestrova/busy", "start_removal"};
    platform.fail.insert(c.also_failing.begin(), c.also_failing.end());
    platform.folder_removal = Removal::kRefused;
    EXPECT_EQ(run(platform, {"--uninstall"}), 1);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(uninstall_incomplete(c.failure), true)));
    EXPECT_THAT(platform.events, ElementsAre("lock /u/Kestrova", "start_removal", "unlock", "message"));
  }
}

// Where nothing is removed after exit, what cannot be deleted now stays for good: it is named with the
// system's reason, and nothing is moved aside. Only a folder that merely still holds something the system
// keeps is left to go with the process.
TEST_F(UninstallTest, WithoutARemovalAfterExitWhatStaysIsNamed) {
  const struct {
    const char* name;
    std::set<std::string> fail;
    Result<Removal> folder;
    std::optional<std::string> failure;
    bool folder_after_exit;
  } cases[] = {
      {"a file and a folder inside",
       {"delete /u/Kestrova/busy", "remove_tree /u/Kestrova/cache"},
       Removal::kRefused,
       "effacement de /u/Kestrova/busy : Edelete\neffacement de /u/Kestrova/cache : Eremove_tree",
       false},
      {"the folder alone", {}, std::unexpected(std::string("Erm")), "effacement de /u/Kestrova : Erm", false},
      {"a folder the system still holds", {}, Removal::kRefused, std::nullopt, true},
      {"nothing", {}, Removal::kRemoved, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.after_exit = false;
    platform.listing = {{"/u/Kestrova/busy", false}, {"/u/Kestrova/cache", true}};
    platform.files = {{"/u/Kestrova/busy", ""}};
    platform.fail = c.fail;
    platform.folder_removal = c.folder;
    EXPECT_EQ(run(platform, {"--uninstall"}), c.failure ? 1 : 0);
    const std::string text = c.failure ? uninstall_incomplete(*c.failure) : kUninstallDone;
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(text, c.failure.has_value())));
    EXPECT_FALSE(std::ranges::any_of(platform.log,
                                     [](const std::string& call) { return call.starts_with("rename"); }));
    EXPECT_EQ(platform.deferred.has_value(), c.folder_after_exit);
    if (platform.deferred) {
      EXPECT_THAT(platform.deferred->files, IsEmpty());
      EXPECT_EQ(platform.deferred->folder, Path("/u/Kestrova"));
    }
  }
}

// The old program and the installed one, both refusing deletion, are set aside under names of their own.
TEST_F(UninstallTest, TwoFilesSetAsideKeepNamesOfTheirOwn) {
  platform_.listable = false;
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/kestrova-core.ancien", "old"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core", "delete /u/Kestrova/kestrova-core.ancien"};
  EXPECT_EQ(run(platform_, {"--uninstall", "--quiet"}), 0);
  EXPECT_EQ(platform_.files.at("/tmp/kestrova-a-supprimer-4242-0"), "old");
  EXPECT_EQ(platform_.files.at("/tmp/kestrova-a-supprimer-4242-1"), "program");
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files,
              ElementsAre("/tmp/kestrova-a-supprimer-4242-0", "/tmp/kestrova-a-supprimer-4242-1"));
}

// Behind a link in the install folder's place, a user's folder under one of the installer's names is not
// the installer's file: it is neither moved nor handed to the removal after exit.
TEST_F(UninstallTest, AFolderUnderAnInstallersNameIsTheUsers) {
  platform_.listable = false;
  platform_.folders = {"/u/Kestrova/kestrova-core.ancien"};
  platform_.fail = {"delete /u/Kestrova/kestrova-core.ancien"};
  EXPECT_EQ(run(platform_, {"--uninstall", "--quiet"}), 0);
  EXPECT_FALSE(
      std::ranges::any_of(platform_.log, [](const std::string& call) { return call.starts_with("rename"); }));
  EXPECT_FALSE(platform_.deferred);
}

// The running program that cannot be moved aside is left where it is to the removal after exit, by the path
// behind a link in the install folder's place (the link itself goes before that removal runs). Any other
// program file in that state stays for good, and is named.
TEST_F(UninstallTest, OnlyTheRunningProgramIsLeftInPlaceToTheRemovalAfterExit) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "the running program" : "another program's file");
    FakePlatform platform;
    platform.listable = false;
    platform.files = {{"/u/Kestrova/kestrova-core", "program"}};
    platform.resolved = {{"/u/Kestrova/kestrova-core", "/d/Kestrova/kestrova-core"}};
    if (running) platform.running = "/u/Kestrova/kestrova-core";
    platform.fail = {"delete /u/Kestrova/kestrova-core", "rename /u/Kestrova/kestrova-core"};
    EXPECT_EQ(run(platform, {"--uninstall"}), running ? 0 : 1);
    if (running) {
      ASSERT_TRUE(platform.deferred);
      EXPECT_THAT(platform.deferred->files, ElementsAre("/d/Kestrova/kestrova-core"));
    } else {
      EXPECT_FALSE(platform.deferred);
      EXPECT_THAT(platform.messages,
                  ElementsAre(std::pair(
                      uninstall_incomplete("effacement de /u/Kestrova/kestrova-core : Edelete"), true)));
    }
  }
}

// A file moved to a path longer than the removal after exit can take would stay for good: it stays where it
// is, and is named.
TEST_F(UninstallTest, AFileIsSetAsideOnlyWhereTheRemovalCanReachIt) {
  const struct {
    const char* temp;
    bool moved;
  } cases[] = {{"/tmp/abcdefg", true}, {"/tmp/abcdefgh", false}};  // 40 and 41 characters once set aside
  for (const auto& [temp, moved] : cases) {
    SCOPED_TRACE(temp);
    FakePlatform platform;
    platform.names = &kShortNames;
    platform.temp = Path(temp);
    platform.listing = {{"/u/Kestrova/busy", false}};
    platform.files = {{"/u/Kestrova/busy", ""}};
    platform.fail = {"delete /u/Kestrova/busy"};
    EXPECT_EQ(run(platform, {"--uninstall", "--quiet"}), moved ? 0 : 1);
    const Path aside = Path(temp) / "kestrova-a-supprimer-4242-0";
    EXPECT_EQ(platform.deferred.has_value(), moved);
    if (moved) {
      EXPECT_THAT(platform.deferred->files, ElementsAre(aside));
    }
    EXPECT_EQ(platform.files.contains(aside), moved);
  }
}

// Without a temporary folder, the running program is left in place to the removal after exit, and the
// folder with it; any other file that cannot be deleted stays, named.
TEST_F(UninstallTest, WithoutATemporaryFolderOnlyTheRunningProgramWaitsForTheEnd) {
  platform_.temp.reset();
  platform_.running = "/u/Kestrova/kestrova-core";
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}};
  platform_.listing = {{"/u/Kestrova/kestrova-core", false}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core"};
  platform_.folder_removal = Removal::kRefused;
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/u/Kestrova/kestrova-core"));
  EXPECT_EQ(platform_.deferred->folder, Path("/u/Kestrova"));

  FakePlatform busy;
  busy.temp.reset();
  busy.listing = {{"/u/Kestrova/busy", false}};
  busy.files = {{"/u/Kestrova/busy", ""}};
  busy.fail = {"delete /u/Kestrova/busy"};
  EXPECT_EQ(run(busy, {"--uninstall"}), 1);
  EXPECT_FALSE(busy.deferred);
}

std::string removed_at_sign_in(const std::string& message, std::string_view paths) {
  std::string text = message;
  text.insert(text.rfind("\n\n"),
              "\n\nEncore utilisé, par ton navigateur par exemple ; Windows l'effacera à ta "
              "prochaine ouverture de session :\n" +
                  std::string(paths));
  return text;
}

// A browser's host that runs the program keeps its file, wherever it was moved, until the host ends, long
// after the removal after exit may have run: what was set aside also goes at the next sign-in, and the
// message says so before its last paragraph. Nothing stays, so the uninstall entry goes.
TEST_F(UninstallTest, WhatABrowsersHostStillRunsGoesAtTheNextSignIn) {
  const std::string aside = "/tmp/kestrova-a-supprimer-4242-0\n/tmp/kestrova-a-supprimer-4242-1";
  const struct {
    bool host;
    std::set<std::string, std::less<>> refused_keys;
    std::string message;
  } cases[] = {
      {false, {}, kUninstallDone},
      {true, {}, removed_at_sign_in(kUninstallDone, aside)},
      {true,
       {"openai"},
       // Nothing but the old program was set aside: what a rerun needs stays.
       removed_at_sign_in(uninstall_incomplete("trousseau de clés du système : 1 clé(s) non effacée(s)"),
                          "/tmp/kestrova-a-supprimer-4242-0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakePlatform platform;
    platform.runs_elsewhere = c.host;
    auto store = std::make_shared<RefusingStore>();
    store->refused = c.refused_keys;
    platform.store = store;
    platform.running = "/u/Kestrova/kestrova-core";
    platform.listing = {{"/u/Kestrova/kestrova-core.ancien", false}};
    platform.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/kestrova-core.ancien", "old"}};
    platform.fail = {"delete /u/Kestrova/kestrova-core", "delete /u/Kestrova/kestrova-core.ancien"};
    EXPECT_EQ(run(platform, {"--uninstall"}), c.refused_keys.empty() ? 0 : 1);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(c.message, !c.refused_keys.empty())));
    ASSERT_TRUE(platform.deferred);
    const std::vector<Path> moved = {"/tmp/kestrova-a-supprimer-4242-0", "/tmp/kestrova-a-supprimer-4242-1"};
    EXPECT_EQ(platform.deferred->files,
              c.refused_keys.empty() ? moved : std::vector(moved.begin(), moved.end() - 1));
    EXPECT_EQ(platform.deferred->files_at_sign_in, c.host ? platform.deferred->files : std::vector<Path>());
    EXPECT_FALSE(platform.deferred->folder_at_sign_in);
    EXPECT_EQ(std::ranges::count(platform.log, "remove_uninstall_entry"), c.refused_keys.empty() ? 1 : 0);
  }
}

// The running program that can be neither deleted nor set aside is left to the removal after exit only when
// that removal can delete it: not while another program holds it (a scanner) or a browser's host runs it.
// Then it stays, named, and so does the uninstall entry, for a rerun once it is let go.
TEST_F(UninstallTest, TheRunningProgramThatWouldOutlastTheRemovalAfterExitIsNamed) {
  const struct {
    const char* name;
    bool host;
    std::set<Path> held;
  } cases[] = {
      {"run by a browser's host", true, {}},
      {"held by another program", false, {"/u/Kestrova/kestrova-core"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.runs_elsewhere = c.host;
    platform.held = c.held;
    platform.running = "/u/Kestrova/kestrova-core";
    platform.files = {{"/u/Kestrova/kestrova-core", "program"}};
    platform.fail = {"delete /u/Kestrova/kestrova-core", "rename /u/Kestrova/kestrova-core"};
    EXPECT_EQ(run(platform, {"--uninstall"}), 1);
    EXPECT_THAT(platform.messages,
                ElementsAre(std::pair(
                    uninstall_incomplete("effacement de /u/Kestrova/kestrova-core : Edelete"), true)));
    EXPECT_EQ(std::ranges::count(platform.log, "remove_uninstall_entry"), 0);
    EXPECT_FALSE(platform.deferred);
  }
}

// A folder that another process holds (a console working in it) outlasts the removal after exit: it also
// goes at the next sign-in, once empty, and the message says so; the uninstall entry goes.
TEST_F(UninstallTest, AFolderAnotherProcessHoldsGoesAtTheNextSignIn) {
  platform_.folder_removal = Removal::kHeld;
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(removed_at_sign_in(kUninstallDone, "/u/Kestrova"), false)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_EQ(platform_.deferred->folder, Path("/u/Kestrova"));
  EXPECT_TRUE(platform_.deferred->folder_at_sign_in);
  EXPECT_THAT(platform_.deferred->files_at_sign_in, IsEmpty());
  EXPECT_EQ(platform_.log.back(), "remove_uninstall_entry");
}

// A browser's host runs the program: it can go only at the next sign-in, which is asked before anything
// moves. When that cannot be arranged, the program stays in place, named with the reason, with the entry
// and its icon; nothing is left to the removal after exit for it.
TEST_F(UninstallTest, AProgramAHostRunsStaysInPlaceWhenItsSignInRemovalCannotBeArranged) {
  platform_.runs_elsewhere = true;
  platform_.running = "/u/Kestrova/kestrova-core";
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/kestrova.png", "icon"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core", "sign_in"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(tail(platform_.log, 3),
              ElementsAre("delete /u/Kestrova/kestrova.png",
                          "can_remove_at_sign_in /tmp/kestrova-a-supprimer-4242-0 rmdir /u/Kestrova",
                          "write /u/Kestrova/kestrova.png"));
  EXPECT_EQ(platform_.files.at("/u/Kestrova/kestrova-core"), "program");
  EXPECT_TRUE(platform_.files.at("/u/Kestrova/kestrova.png") == build_icon_png(kDesktopIconSize));
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(
                  uninstall_incomplete("effacement de /u/Kestrova/kestrova-core : Esign_in"), true)));
  EXPECT_FALSE(platform_.deferred);
}

// What only the next sign-in can take and that cannot be left to it is named, alone: the removal after exit
// still takes the other pending files. The program, moved aside before the folder turned out to be held,
// comes back, so the entry that stays can run it; the folder it is back in is left alone.
TEST_F(UninstallTest, AFolderThatCannotBeLeftToTheSignInKeepsTheProgramAndTheRestGoesAfterExit) {
  platform_.folder_removal = Removal::kHeld;
  platform_.folders = {"/u/Kestrova"};
  platform_.listing = {{"/u/Kestrova/busy", false}};
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/busy", ""}};
  platform_.fail = {"delete /u/Kestrova/busy", "write sign_in"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(tail(platform_.log, 3),
              ElementsAre("remove_folder /u/Kestrova", "remove_at_sign_in rmdir /u/Kestrova",
                          "rename /tmp/kestrova-a-supprimer-4242-1 -> /u/Kestrova/kestrova-core"));
  EXPECT_EQ(platform_.files.at("/u/Kestrova/kestrova-core"), "program");
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(uninstall_incomplete("effacement de /u/Kestrova : Esign_in"), true)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_EQ(platform_.deferred->folder, std::nullopt);
  EXPECT_THAT(platform_.deferred->files_at_sign_in, IsEmpty());
}

// A removal after exit that cannot start leaves the program it was to delete: it comes back, is named, and
// the uninstall entry, already gone, is written again.
TEST_F(UninstallTest, ARemovalAfterExitThatCannotStartBringsTheProgramAndItsEntryBack) {
  platform_.running = "/u/Kestrova/kestrova-core";
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core", "start_removal"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(
      tail(platform_.log, 5),
      ElementsAre("remove_uninstall_entry", "delete /tmp/kestrova-a-supprimer-4242-0",
                  "create_folders /u/Kestrova",
                  "rename /tmp/kestrova-a-supprimer-4242-0 -> /u/Kestrova/kestrova-core", "uninstall_entry"));
  EXPECT_EQ(platform_.entry, uninstall_entry_values(install_paths("/u", kNames)));
  EXPECT_EQ(platform_.files.at("/u/Kestrova/kestrova-core"), "program");
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(
                  uninstall_incomplete("effacement de /u/Kestrova/kestrova-core : Estart_removal"), true)));
}

// A removal at the next sign-in that cannot be written after all names what it was to take, the program by
// its place, where it comes back; the removal after exit still takes the rest, and the message says nothing
// goes at the next sign-in.
TEST_F(UninstallTest, ASignInRemovalRefusedAtItsWritingNamesWhatItWasToTake) {
  platform_.runs_elsewhere = true;
  platform_.running = "/u/Kestrova/kestrova-core";
  platform_.listing = {{"/u/Kestrova/kestrova-core.ancien", false}};
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}, {"/u/Kestrova/kestrova-core.ancien", "old"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core", "delete /u/Kestrova/kestrova-core.ancien",
                    "write sign_in"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(
      platform_.messages,
      ElementsAre(std::pair(uninstall_incomplete("effacement de /tmp/kestrova-a-supprimer-4242-0 : "
                                                 "Esign_in\neffacement de /u/Kestrova/kestrova-core : "
                                                 "Esign_in"),
                            true)));
  EXPECT_EQ(platform_.files.at("/u/Kestrova/kestrova-core"), "program");
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
  EXPECT_THAT(platform_.deferred->files_at_sign_in, IsEmpty());
}

// What stays keeps the program where the removal after exit would have taken it: left in place (no
// temporary folder), it is taken off that removal with its folder; moved aside and unable to come back, it
// is named, and still goes after exit rather than stay in the temporary folder for good.
TEST_F(UninstallTest, AProgramThatStaysIsNoLongerLeftToTheRemovalAfterExit) {
  FakePlatform in_place;
  in_place.temp.reset();
  in_place.running = "/u/Kestrova/kestrova-core";
  in_place.files = {{"/u/Kestrova/kestrova-core", "program"}};
  in_place.fail = {"delete /u/Kestrova/kestrova-core", "remove_uninstall_entry"};
  in_place.folder_removal = Removal::kRefused;
  EXPECT_EQ(run(in_place, {"--uninstall"}), 1);
  EXPECT_EQ(in_place.files.at("/u/Kestrova/kestrova-core"), "program");
  EXPECT_FALSE(in_place.deferred);

  platform_.running = "/u/Kestrova/kestrova-core";
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}};
  platform_.fail = {"delete /u/Kestrova/kestrova-core", "remove_uninstall_entry",
                    "rename /tmp/kestrova-a-supprimer-4242-0"};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(uninstall_incomplete("Eremove_uninstall_entry\neffacement de "
                                                         "/u/Kestrova/kestrova-core : Erename"),
                                    true)));
  ASSERT_TRUE(platform_.deferred);
  EXPECT_THAT(platform_.deferred->files, ElementsAre("/tmp/kestrova-a-supprimer-4242-0"));
}

TEST_F(UninstallTest, NothingInstalledIsAQuietSuccess) {
  platform_.listable = false;
  platform_.folder_removal = Removal::kAbsent;
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_THAT(platform_.messages, ElementsAre(std::pair(kUninstallDone, false)));
  EXPECT_FALSE(platform_.deferred);
}

// Keys that stay because the store did not answer: the message says where the rest is, for a user who will
// never have that store; keys the store refuses get the usual advice.
TEST_F(UninstallTest, KeysTheStoreCannotBeReachedForKeepTheRestAndSayWhereItIs) {
  auto unreachable = std::make_shared<MemorySecretStore>();
  unreachable->set_available(false);
  platform_.store = unreachable;
  platform_.files = {{"/u/Kestrova/kestrova-core", "program"}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 1);
  EXPECT_TRUE(kept_for_a_rerun(platform_));
  SetupReport report;
  report.failure = "trousseau de clés du système : 4 clé(s) non effacée(s)";
  report.rest_without_store = "/u/Kestrova\n/u/applications/kestrova-uninstall.desktop";
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(
                  setup_message(SetupMode::kUninstall, SetupLanguage::kFr, report, kWording), true)));
}

// The receipt lists what installs wrote outside the folder, where the environment then led: the install
// keeps what earlier ones listed and adds where it now writes, before the browsers learn of the host.
TEST(InstallReceipt, TheInstallListsEveryHostFileBeforeRegisteringThem) {
  FakePlatform platform;
  platform.host_files = {{Browser::kChrome, "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json"},
                         {Browser::kBrave, "/old/chromium/NativeMessagingHosts/com.kestrova.core.json"}};
  platform.files["/u/Kestrova/kestrova-installation.txt"] =
      "/old/chromium/NativeMessagingHosts/com.kestrova.core.json\n";
  EXPECT_EQ(run(platform, {"--quiet"}), 0);
  EXPECT_EQ(platform.files.at("/u/Kestrova/kestrova-installation.txt"),
            "/old/chromium/NativeMessagingHosts/com.kestrova.core.json\n"
            "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json\n");
  EXPECT_THAT(std::vector(platform.log.begin() + 2, platform.log.begin() + 5),
              ElementsAre("write /u/Kestrova/com.kestrova.core.json",
                          "write /u/Kestrova/kestrova-installation.txt", "write /u/Kestrova/kestrova.ico"));

  // Without host files (registry keys), nothing is written.
  FakePlatform registry;
  EXPECT_EQ(run(registry, {"--quiet"}), 0);
  EXPECT_FALSE(registry.files.contains("/u/Kestrova/kestrova-installation.txt"));
}

// A receipt that cannot be taken is the installer's own file: a new one, of this install's files and the
// lines it accepts, takes its place. One that cannot be written stops the install before the browsers learn
// of the host.
TEST(InstallReceipt, AReceiptThatCannotBeTakenIsReplacedOneThatCannotBeWrittenStopsTheInstall) {
  const std::string receipt = "/u/Kestrova/kestrova-installation.txt";
  const std::string chrome = "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  const std::string then = "/then/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const struct {
    std::string receipt;
    std::string failing;
    std::optional<std::string> failure;
    std::optional<std::string> written = std::nullopt;  // none: this install's file alone
  } cases[] = {
      {then + "\n", "read " + receipt, std::nullopt},
      {"/etc/passwd\n", "", std::nullopt},
      {"/s/./c/NativeMessagingHosts/com.kestrova.core.json\n", "", std::nullopt},
      {then + "\n/etc/passwd\n", "", std::nullopt, then + "\n" + chrome + "\n"},
      {"", "write " + receipt, "reçu d'installation " + receipt + " : Ewrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt + c.failing);
    FakePlatform platform;
    platform.host_files = {{Browser::kChrome, chrome}};
    if (!c.receipt.empty()) platform.files[receipt] = c.receipt;
    platform.fail = {c.failing};
    EXPECT_EQ(run(platform, {}), c.failure ? 1 : 0);
    const bool registered = std::ranges::any_of(
        platform.log, [](const std::string& call) { return call.starts_with("register"); });
    if (c.failure) {
      EXPECT_THAT(platform.messages, ElementsAre(std::pair(install_failed(*c.failure), true)));
      EXPECT_FALSE(registered);
    } else {
      EXPECT_EQ(platform.files.at(receipt), c.written.value_or(chrome + "\n"));
      EXPECT_TRUE(registered);
    }
  }
}

// The uninstall removes what the receipt lists, then where the environment now leads, each file once.
TEST_F(UninstallTest, RemovesWhatTheReceiptListsThenWhatTheEnvironmentNames) {
  const Path listed = "/then/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const Path both = "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  platform_.host_files = {{Browser::kChrome, both}};
  platform_.files = {{"/u/Kestrova/kestrova-installation.txt", listed.string() + "\n" + both.string() + "\n"},
                     {"/u/Kestrova/kestrova-core", "program"},
                     {listed, "{}"},
                     {both, "{}"}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_THAT(std::vector(platform_.log.begin(), platform_.log.begin() + 5),
              ElementsAre("delete " + listed.string(), "delete " + both.string(), "unregister brave",
                          "unregister edge", "unregister chromium"));
  EXPECT_FALSE(platform_.files.contains(listed));
  EXPECT_FALSE(platform_.files.contains(both));
  EXPECT_THAT(tail(platform_.log, kRerunNeedsLog.size()), ElementsAreArray(kRerunNeedsLog));
}

// A receipt is outside input: one that cannot be read, or lists what is no host file of ours, is named and
// nothing it lists is touched; the rest of the uninstall runs. The unreadable one goes with the other files,
// so that the next run goes without it; the other keeps the lines it accepts, for the next run. The program
// and the uninstall entry stay for that run, and the message names them. A listed file that cannot be read
// or deleted is named as anything left, and the receipt stays whole.
TEST_F(UninstallTest, AReceiptThatCannotBeTakenIsNamedAndNothingItListsIsTouched) {
  const std::string receipt = "/u/Kestrova/kestrova-installation.txt";
  const Path manifest = "/then/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const std::string program = "/u/Kestrova/kestrova-core";
  const std::string entry = "/u/applications/kestrova-uninstall.desktop";
  const struct {
    std::string text;
    std::string failing;
    std::string message;
    std::optional<std::string> receipt_after;
  } cases[] = {
      {manifest.string() + "\n", "read " + receipt,
       uninstall_stopped_short(program + "\n" + entry, "reçu d'installation " + receipt + " : Eread"),
       std::nullopt},
      {manifest.string() + "\n/home/u/.bashrc\n", "",
       uninstall_stopped_short(program + "\n" + receipt + "\n" + entry,
                               "reçu d'installation " + receipt +
                                   " : ligne 2 refusée : pas un manifeste de navigateur de cet hôte"),
       manifest.string() + "\n"},
      {manifest.string() + "\n", "delete " + manifest.string(),
       uninstall_incomplete("manifeste du navigateur " + manifest.string() + " : Edelete"),
       manifest.string() + "\n"},
      {manifest.string() + "\n", "read " + manifest.string(),
       uninstall_incomplete("manifeste du navigateur " + manifest.string() + " : Eread"),
       manifest.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakePlatform platform;
    platform.files = {{receipt, c.text},
                      {manifest, "{}"},
                      {"/home/u/.bashrc", "mine"},
                      {"/u/Kestrova/kestrova-core", "program"}};
    platform.listing = {{"/u/Kestrova/kestrova-core", false}, {receipt, false}};
    platform.fail = {c.failing};
    EXPECT_EQ(run(platform, {"--uninstall"}), 1);
    EXPECT_TRUE(platform.files.contains(manifest));
    EXPECT_TRUE(platform.files.contains("/home/u/.bashrc"));
    EXPECT_EQ(platform.log.front() == "unregister chrome", c.failing != "delete " + manifest.string());
    if (c.receipt_after) {
      EXPECT_EQ(platform.files[receipt], *c.receipt_after);
    } else {
      EXPECT_FALSE(platform.files.contains(receipt));
    }
    EXPECT_TRUE(platform.files.contains("/u/Kestrova/kestrova-core"));
    EXPECT_EQ(std::ranges::count(platform.log, "remove_uninstall_entry"), 0);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(c.message, true)));
  }
}

// A listed place where no file stands (a folder, a pipe) is no manifest to remove: it is named once, and
// the receipt keeps only what is still to be removed, so that the next run does not meet it again. The
// message names what stays for that run, unless something else stays anyway; a receipt that cannot be
// written is named too.
TEST_F(UninstallTest, WhatTheNextRunWouldMeetAgainIsNamedOnceAndLeavesTheReceipt) {
  const std::string receipt = "/u/Kestrova/kestrova-installation.txt";
  const Path folder = "/then/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const Path held = "/then/google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  const std::string no_file = "manifeste du navigateur " + folder.string() + " : Eread";
  const std::string refused =
      "reçu d'installation " + receipt + " : ligne 2 refusée : pas un manifeste de navigateur de cet hôte";
  const struct {
    const char* name;
    std::string text;
    std::set<std::string> failing;
    std::string message;
    std::optional<std::string> receipt_after;
  } cases[] = {
      {"a folder alone",
       folder.string() + "\n",
       {},
       uninstall_stopped_short(
           "/u/Kestrova/kestrova-core\n/u/Kestrova/kestrova.png\n/u/applications/kestrova-uninstall.desktop",
           no_file),
       std::nullopt},
      {"a folder and a file that stays",
       folder.string() + "\n" + held.string() + "\n",
       {"delete " + held.string()},
       uninstall_incomplete(no_file + "\nmanifeste du navigateur " + held.string() + " : Edelete"),
       held.string() + "\n"},
      {"a receipt that cannot be written",
       held.string() + "\n/home/u/.bashrc\n",
       {"write " + receipt},
       uninstall_incomplete(refused + "\nreçu d'installation " + receipt + " : Ewrite"),
       held.string() + "\n/home/u/.bashrc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.files = {{receipt, c.text},
                      {held, "{}"},
                      {"/u/Kestrova/kestrova-core", "program"},
                      {"/u/Kestrova/kestrova.png", "icon"}};
    platform.kinds = {{folder, FileKind::kOther}};
    platform.listing = {{receipt, false}};
    platform.fail = c.failing;
    platform.fail.insert("read " + folder.string());
    EXPECT_EQ(run(platform, {"--uninstall"}), 1);
    if (c.receipt_after) {
      EXPECT_EQ(platform.files[receipt], *c.receipt_after);
    } else {
      EXPECT_FALSE(platform.files.contains(receipt));
    }
    EXPECT_TRUE(platform.files.contains("/u/Kestrova/kestrova-core"));
    EXPECT_TRUE(platform.files.contains("/u/Kestrova/kestrova.png"));
    EXPECT_EQ(std::ranges::count(platform.log, "remove_uninstall_entry"), 0);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(c.message, true)));
  }
}

// Where the environment leads, a place where no file stands is none of ours, and not named: it is no
// manifest, and nothing tells that an install wrote there.
TEST_F(UninstallTest, NoFileWhereTheEnvironmentLeadsIsPassedOverInSilence) {
  const Path folder = "/c/chromium/NativeMessagingHosts/com.kestrova.core.json";
  platform_.host_files = {{Browser::kChromium, folder}};
  platform_.kinds = {{folder, FileKind::kOther}};
  platform_.fail = {"read " + folder.string()};
  platform_.files["/u/Kestrova/kestrova-core"] = "program";
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_THAT(platform_.messages, ElementsAre(std::pair(kUninstallDone, false)));
  EXPECT_THAT(tail(platform_.log, kRerunNeedsLog.size()), ElementsAreArray(kRerunNeedsLog));
}

// A manifest whose "path" names another program that is still there (a copy of the install folder run with
// its receipt, or a second install sharing the configuration folder) is that install's: it stays with the
// keys, and the message names it; this install's own manifests, those of a program that is gone and those
// that name none go.
TEST_F(UninstallTest, AnotherInstallsManifestsStayWithTheKeys) {
  const Path theirs = "/c/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const Path ours = "/c/google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  const Path gone = "/c/microsoft-edge/NativeMessagingHosts/com.kestrova.core.json";
  const Path nameless = "/c/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kestrova.core.json";
  const Path linked = "/old/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const Path relative = "/old/google-chrome/NativeMessagingHosts/com.kestrova.core.json";
  const auto manifest = [](const std::string& program) { return "{\"path\": \"" + program + "\"}"; };
  platform_.host_files = {{Browser::kChrome, ours},
                          {Browser::kBrave, nameless},
                          {Browser::kEdge, gone},
                          {Browser::kChromium, theirs}};
  platform_.files = {{"/u/Kestrova/kestrova-installation.txt",
                      linked.string() + "\n" + relative.string() + "\n" + theirs.string() + "\n"},
                     {"/u/Kestrova/kestrova-core", "program"},
                     {"/other/Kestrova/kestrova-core", "their program"},
                     {"/u/link/kestrova-core", "a link to the program"},
                     {theirs, manifest("/other/Kestrova/kestrova-core")},
                     {ours, manifest("/u/Kestrova/kestrova-core")},
                     {gone, manifest("/gone/Kestrova/kestrova-core")},
                     {nameless, "{}"},
                     {linked, manifest("/u/link/kestrova-core")},
                     // A path that names no program wherever the browser runs from.
                     {relative, manifest("other/Kestrova/kestrova-core")},
                     {"other/Kestrova/kestrova-core", "a file under the current folder"}};
  // The same program by another path.
  platform_.resolved = {{"/u/link/kestrova-core", "/u/Kestrova/kestrova-core"}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_TRUE(platform_.files.contains(theirs));
  for (const Path& file : {ours, gone, nameless, linked, relative})
    EXPECT_FALSE(platform_.files.contains(file)) << file;
  EXPECT_EQ(std::ranges::count(platform_.log, "purge"), 0);
  EXPECT_EQ(store_->get("gemini"), "key");
  EXPECT_THAT(tail(platform_.log, kRerunNeedsLog.size()), ElementsAreArray(kRerunNeedsLog));
  SetupReport report;
  report.other_install = theirs.string() + " → /other/Kestrova/kestrova-core";
  EXPECT_THAT(platform_.messages,
              ElementsAre(std::pair(
                  setup_message(SetupMode::kUninstall, SetupLanguage::kFr, report, kWording), false)));
}

// Another install is one whose program can run: a manifest that names a folder, a file that cannot run or
// nothing is this install's, and goes with the keys. So is one that names this program word for word, even
// when its real path cannot be worked out.
TEST_F(UninstallTest, AManifestNamingNoOtherProgramThatCanRunIsThisInstalls) {
  const Path manifest = "/c/chromium/NativeMessagingHosts/com.kestrova.core.json";
  const struct {
    const char* name;
    Path program;
    std::optional<FileKind> kind;
    bool unresolvable = false;
  } cases[] = {
      {"a folder", "/other/Kestrova", FileKind::kOther},
      {"a file that cannot run", "/other/notes.txt", FileKind::kFile},
      {"nothing (a link to nothing)", "/other/gone", FileKind::kNone},
      {"this program, its real path unknown", "/u/Kestrova/kestrova-core", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.store = store_;
    platform.host_files = {{Browser::kChromium, manifest}};
    platform.files = {{manifest, "{\"path\": \"" + c.program.string() + "\"}"},
                      {"/u/Kestrova/kestrova-core", "program"},
                      {c.program, "what the manifest names"}};
    if (c.kind) platform.kinds = {{c.program, *c.kind}};
    if (c.unresolvable) platform.unresolvable = {c.program};
    ASSERT_TRUE(store_->set("openai", "key"));
    EXPECT_EQ(run(platform, {"--uninstall"}), 0);
    EXPECT_FALSE(platform.files.contains(manifest));
    EXPECT_EQ(store_->get("openai"), std::nullopt);
    EXPECT_THAT(platform.messages, ElementsAre(std::pair(kUninstallDone, false)));
  }
}

// Outside the browsers' folders, a listed file goes only when it reads as this host's manifest: a user's
// notes, another host's manifest, a link to nothing under that name stay. In a browser's folder, the file
// is this host's whatever it holds.
TEST_F(UninstallTest, OutsideTheBrowsersFoldersOnlyThisHostsManifestGoes) {
  const Path notes = "/h/notes/NativeMessagingHosts/com.kestrova.core.json";
  const Path other_host = "/h/other/NativeMessagingHosts/com.kestrova.core.json";
  const Path dangling = "/h/link/NativeMessagingHosts/com.kestrova.core.json";
  const Path ours = "/h/moved/NativeMessagingHosts/com.kestrova.core.json";
  const Path in_browser = "/h/.config/chromium/NativeMessagingHosts/com.kestrova.core.json";
  std::string listed;
  for (const Path& file : {notes, other_host, dangling, ours, in_browser}) listed += file.string() + "\n";
  platform_.files = {{"/u/Kestrova/kestrova-installation.txt", listed},
                     {notes, "my notes"},
                     {other_host, R"({"name": "org.other.host", "path": "/u/Kestrova/kestrova-core"})"},
                     {ours, R"({"name": "com.kestrova.core", "path": "/u/Kestrova/kestrova-core"})"},
                     {in_browser, "not even JSON"}};
  EXPECT_EQ(run(platform_, {"--uninstall"}), 0);
  EXPECT_EQ(platform_.files[notes], "my notes");
  EXPECT_TRUE(platform_.files.contains(other_host));
  EXPECT_FALSE(platform_.files.contains(ours));
  EXPECT_FALSE(platform_.files.contains(in_browser));
  EXPECT_EQ(std::ranges::count(platform_.log, "delete " + dangling.string()), 0);
  EXPECT_THAT(platform_.messages, ElementsAre(std::pair(kUninstallDone, false)));
}

TEST(InstallerCredentials, ErasesTheFourProvidersInOrder) {
  RefusingStore store;
  const CredentialPurge purge = delete_stored_credentials(store, kWording);
  EXPECT_EQ(purge.failure, std::nullopt);
  EXPECT_FALSE(purge.store_unreachable);
  EXPECT_THAT(store.erased, ElementsAre("gemini", "openai", "anthropic", "mistral"));
  store.refused = {"openai"};
  EXPECT_FALSE(delete_stored_credentials(store, kWording).store_unreachable);
}

TEST(InstallerCredentials, AStoreOutOfReachLeavesEveryKeyUnerased) {
  MemorySecretStore store;
  store.set_available(false);
  const CredentialPurge purge = delete_stored_credentials(store, kWording);
  EXPECT_EQ(purge.failure, "trousseau de clés du système : 4 clé(s) non effacée(s)");
  EXPECT_TRUE(purge.store_unreachable);
}

}  // namespace
}  // namespace kr
