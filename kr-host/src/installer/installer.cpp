#include "installer.hpp"

#include "allow_list.hpp"
#include "icon.hpp"
#include "install_receipt.hpp"
#include "setup_arguments.hpp"
#include "setup_data.hpp"
#include "setup_messages.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kr {
namespace {

constexpr std::string_view kBadExtensionId = "identifiant d'extension absent ou invalide dans ce programme";
constexpr std::string_view kReceiptLabel = "reçu d'installation";

std::string labelled(std::string_view label, const std::string& system_text) {
  std::string text(label);
  text += " : ";
  text += system_text;
  return text;
}

bool valid_extension_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

struct Prepared {
  InstallPaths paths;
  std::string manifest;
  std::vector<UninstallValue> uninstall_values;
};

Result<Prepared> prepare(SetupPlatform& platform, SetupMode mode) {
  Result<std::filesystem::path> user_folder = platform.user_data_folder(mode);
  if (!user_folder) return std::unexpected(std::move(user_folder.error()));
  const std::vector<std::string> ids = allowed_extension_ids();
  if (ids.empty() || !std::ranges::all_of(ids, valid_extension_id)) {
    return std::unexpected(std::string(kBadExtensionId));
  }
  Prepared prepared;
  prepared.paths = install_paths(*user_folder, platform.file_names());
  prepared.manifest = build_host_manifest(path_text(prepared.paths.program), ids);
  prepared.uninstall_values = uninstall_entry_values(prepared.paths);
  return prepared;
}

bool same_file(SetupPlatform& platform, const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::optional<std::filesystem::path> resolved_a = platform.canonical(a);
  const std::optional<std::filesystem::path> resolved_b = platform.canonical(b);
  return resolved_a && resolved_b && *resolved_a == *resolved_b;
}

// The picture the uninstall entry shows.
std::string display_icon_bytes(const InstallPaths& paths) {
  return paths.display_icon == paths.icon ? build_icon_file() : build_icon_png(kDesktopIconSize);
}

// "<label> <path> : <reason>".
std::string about_file(std::string_view label, const std::filesystem::path& path, const std::string& reason) {
  return std::string(label) + " " + path_text(path) + " : " + reason;
}

// The files an earlier install wrote outside its folder, and the lines refused; none listed when there is
// no receipt (an install older than receipts).
Result<ReceiptFiles> read_receipt(SetupPlatform& platform, const std::filesystem::path& receipt) {
  const Result<std::optional<std::string>> text = platform.read_file(receipt);
  if (!text) return std::unexpected(about_file(kReceiptLabel, receipt, text.error()));
  if (!*text) return ReceiptFiles{};
  return receipt_files(**text);
}

// What the receipt must list before the browsers learn of the host: what earlier installs wrote, and the
// files this one is about to write. A receipt that cannot be read, or its refused lines, are the
// installer's own: a new receipt takes its place, else they would stop every install and uninstall for good.
std::vector<std::filesystem::path> receipt_after_install(SetupPlatform& platform,
                                                         const std::filesystem::path& receipt) {
  std::vector<std::filesystem::path> files = read_receipt(platform, receipt).value_or(ReceiptFiles{}).files;
  for (const Browser browser : kBrowsers) {
    std::optional<std::filesystem::path> file = platform.browser_host_file(browser);
    if (file && std::ranges::find(files, *file) == files.end()) files.push_back(std::move(*file));
  }
  return files;
}

// `failed_on_file` tells a failure of a file no browser holds.
std::optional<std::string> install(SetupPlatform& platform, const Prepared& prepared, bool& failed_on_file) {
  const InstallPaths& paths = prepared.paths;
  const Result<std::filesystem::path> running = platform.running_program();
  if (!running) return running.error();
  if (const Result<void> made = platform.create_folders(paths.folder); !made) {
    return labelled("dossier d'installation", made.error());
  }
  bool set_aside = false;
  // Until the manifest and the receipt are written, a failure puts the replaced program back: a reinstall
  // that cannot finish leaves the install as it was.
  const auto put_back = [&](std::string failure) {
    if (set_aside) (void)platform.rename_replacing(paths.old_program, paths.program);
    return failure;
  };
  if (!same_file(platform, *running, paths.program)) {
    if (platform.exists(paths.program)) {
      (void)platform.delete_file(paths.old_program);
      if (const Result<void> moved = platform.rename_replacing(paths.program, paths.old_program); !moved) {
        return labelled("ancienne version", moved.error());
      }
      set_aside = true;
    }
    // A copy that fails (a full disk) must not leave the manifests naming no program.
    if (const Result<void> copied = platform.copy_program(*running, paths.program); !copied) {
      return put_back(labelled("copie du programme", copied.error()));
    }
  }
  if (const Result<void> written = platform.write_file(paths.manifest, prepared.manifest); !written) {
    failed_on_file = true;
    return put_back(about_file("manifeste", paths.manifest, written.error()));
  }
  if (const std::vector<std::filesystem::path> receipt = receipt_after_install(platform, paths.receipt);
      !receipt.empty()) {
    if (const Result<void> written = platform.write_file(paths.receipt, receipt_text(receipt)); !written) {
      return put_back(about_file(kReceiptLabel, paths.receipt, written.error()));
    }
  }
  (void)platform.write_file(paths.icon, build_icon_file());
  if (paths.display_icon != paths.icon) {
    (void)platform.write_file(paths.display_icon, display_icon_bytes(paths));
  }
  for (const Browser browser : kBrowsers) {
    if (std::optional<std::string> refused =
            platform.register_browser_host(browser, paths.manifest, prepared.manifest)) {
      return refused;
    }
  }
  return platform.write_uninstall_entry(prepared.uninstall_values);
}

// The program's path, when a browser starting the host through the system's shell would read it otherwise.
std::optional<std::string> misread_host_path(SetupPlatform& platform, const InstallPaths& paths) {
  std::string program = path_text(paths.program);
  if (program.find_first_of(platform.file_names().read_by_the_browsers_shell) == std::string::npos) {
    return std::nullopt;
  }
  return program;
}

// Whether the text reads as this host's manifest.
bool host_manifest(std::string_view text) {
  const Result<Json> read = read_json(text);
  return read && member(*read, "name").is_string() && member(*read, "name").as_string() == kHostName;
}

std::string one_a_line(std::span<const std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Removes the install, gathering one line for each thing it refuses or leaves. What a rerun needs (the
// receipt, the uninstall entry's icon, the program the entry runs, then the entry) goes last, and only when
// nothing else is left; while anything stays, the entry does, with the program and the icon back in place.
class Uninstall {
 public:
  Uninstall(SetupPlatform& platform, const InstallPaths& paths, PendingRemovals& pending)
      : platform_(platform), paths_(paths), pending_(pending), temp_(platform.temp_folder()) {}

  SetupReport run() {
    remove_browser_hosts();
    // Another install still uses the keys.
    const CredentialPurge purge =
        others_.empty()
            ? delete_stored_credentials(*platform_.secret_store(), platform_.credential_store_wording())
            : CredentialPurge{};
    note(purge.failure);
    remove_folder_contents();
    if (all_went()) take_out_what_a_rerun_needs();
    arrange_sign_in();
    // Last, once everything else went: while anything stays, a rerun is started from it.
    if (all_went()) {
      if (std::optional<std::string> refused = platform_.remove_uninstall_entry()) {
        left_.push_back(std::move(*refused));
      } else {
        entry_removed_ = true;
        // Nothing needs it any more: gone now unless something still runs it.
        if (program_aside_ && platform_.delete_file(*program_aside_)) {
          forget_pending(*program_aside_);
          program_aside_.reset();
        }
      }
    }
    if (!all_went()) put_back();
    start_removal_after_exit();
    SetupReport report;
    if (!left_.empty()) {
      std::vector<std::string> lines = passed_over_;
      lines.insert(lines.end(), left_.begin(), left_.end());
      report.failure = one_a_line(lines);
    } else if (!passed_over_.empty()) {
      report.failure = one_a_line(what_stays());
      report.passed_over = one_a_line(passed_over_);
    }
    if (!others_.empty()) report.other_install = one_a_line(others_);
    std::string later;
    for (const std::filesystem::path& file : pending_.files_at_sign_in) later += path_text(file) + "\n";
    if (pending_.folder_at_sign_in) later += path_text(*pending_.folder) + "\n";
    if (!later.empty()) report.removed_at_sign_in = later.substr(0, later.size() - 1);
    if (purge.store_unreachable) {
      report.rest_without_store = path_text(paths_.folder) + "\n" + platform_.uninstall_entry_place();
    }
    return report;
  }

 private:
  void note(std::optional<std::string> failure) {
    if (failure) left_.push_back(std::move(*failure));
  }
  void leave(const std::filesystem::path& path, const std::string& reason) {
    left_.push_back(about_file("effacement de", path, reason));
  }
  // What the next run passes over keeps what that run needs, as anything left does.
  bool all_went() const { return left_.empty() && passed_over_.empty(); }

  // The receipt's manifests, then those where the environment now leads. A receipt that cannot be read is
  // named, and goes with the other files of the folder: the next run does without it. A refused line is
  // named, and the receipt keeps the other lines, untouched, for the next run; so is a listed place where
  // no file stands. Each is named once: the next run no longer meets it.
  void remove_browser_hosts() {
    Result<ReceiptFiles> receipt = read_receipt(platform_, paths_.receipt);
    if (!receipt) passed_over_.push_back(std::move(receipt.error()));
    const ReceiptFiles read = receipt.value_or(ReceiptFiles{});
    for (const std::string& line : read.refused) {
      passed_over_.push_back(about_file(kReceiptLabel, paths_.receipt, line));
    }
    std::vector<std::filesystem::path> listed = read.files;
    std::vector<std::filesystem::path> kept;  // for the next run
    // A receipt another hand may have written has nothing it lists removed: its lines wait for the next run.
    if (!read.refused.empty()) kept = std::exchange(listed, {});
    for (const std::filesystem::path& file : listed) {
      if (!remove_manifest_file(file, true)) kept.push_back(file);
    }
    for (const Browser browser : kBrowsers) {
      const std::optional<std::filesystem::path> file = platform_.browser_host_file(browser);
      if (!file) {
        note(platform_.remove_browser_host(browser));
      } else if (std::ranges::find(listed, *file) == listed.end() && remove_manifest_file(*file, false)) {
        std::erase(kept, *file);
      }
    }
    // What the next run would meet again leaves the receipt; one that cannot be read goes whole.
    if (!passed_over_.empty()) keep_in_receipt(kept);
  }

  // The receipt for the next run, which needs only what is still to be removed.
  void keep_in_receipt(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) {
      receipt_goes_ = true;
    } else if (const Result<void> written = platform_.write_file(paths_.receipt, receipt_text(files));
               !written) {
      left_.push_back(about_file(kReceiptLabel, paths_.receipt, written.error()));
    }
  }

  // Removes a manifest file of this host; true when nothing is left to do there. One that names another
  // install's program (a copy of this folder, or a second install sharing the configuration folder) is that
  // install's: it stays, and is named as such. Outside the browsers' folders, only a file that reads as
  // this host's manifest is one. Where no file stands (a folder, a pipe), nothing is: a listed place is
  // named.
  bool remove_manifest_file(const std::filesystem::path& file, bool listed) {
    const Result<std::optional<std::string>> text = platform_.read_file(file);
    if (!text) {
      if (platform_.file_kind(file) != FileKind::kOther) {
        left_.push_back(about_file(kBrowserManifestLabel, file, text.error()));
        return false;
      }
      if (listed) passed_over_.push_back(about_file(kBrowserManifestLabel, file, text.error()));
      return true;
    }
    if (!platform_.in_browser_folder(file) && !(*text && host_manifest(**text))) return true;
    if (*text) {
      if (const std::optional<std::filesystem::path> program = other_program(**text)) {
        others_.push_back(path_text(file) + " → " + path_text(*program));
        return true;
      }
    }
    if (const Result<void> deleted = platform_.delete_file(file); !deleted && platform_.exists(file)) {
      left_.push_back(about_file(kBrowserManifestLabel, file, deleted.error()));
      return false;
    }
    return true;
  }

  // The program a manifest names when it is another one that can run: an executable regular file.
  std::optional<std::filesystem::path> other_program(std::string_view manifest) {
    const Result<Json> read = read_json(manifest);
    if (!read || !member(*read, "path").is_string()) return std::nullopt;
    const boost::json::string& text = member(*read, "path").as_string();
    const std::filesystem::path program(std::u8string(text.begin(), text.end()));
    if (!program.is_absolute() || path_text(program) == path_text(paths_.program) ||
        same_file(platform_, program, paths_.program) || platform_.file_kind(program) != FileKind::kProgram) {
      return std::nullopt;
    }
    return program;
  }

  // What stays for the next run: what it is started from and needs, each where a user would look for it.
  std::vector<std::string> what_stays() {
    std::vector<std::string> stays;
    for (const std::filesystem::path& file : {paths_.program, paths_.receipt, paths_.display_icon}) {
      if (platform_.exists(file)) stays.push_back(path_text(file));
    }
    stays.push_back(platform_.uninstall_entry_place());
    return stays;
  }

  // The uninstall entry's picture goes with the entry, which would otherwise show a missing file.
  bool needed_by_a_rerun(const std::filesystem::path& path) const {
    return path.filename() == paths_.program.filename() ||
           (path.filename() == paths_.receipt.filename() && !receipt_goes_) ||
           path.filename() == paths_.display_icon.filename();
  }

  void remove_folder_contents() {
    const Result<std::optional<std::vector<FolderEntry>>> listed = platform_.list_folder(paths_.folder);
    folder_listed_ = listed && *listed;
    if (!folder_listed_) {
      // A link in the folder's place (moved elsewhere and linked back) is never listed: what it leads to is
      // the user's, but for the installer's own files, which go through it by name. Absent, they are no
      // matter. The link goes last, before the removal after exit runs: that removal gets the paths behind
      // it. A folder that cannot be listed may hold more: it is named, and stays.
      std::vector<std::filesystem::path> own = {paths_.old_program, paths_.manifest};
      if (paths_.display_icon != paths_.icon) own.push_back(paths_.icon);
      if (receipt_goes_) own.push_back(paths_.receipt);
      for (const std::filesystem::path& file : own) remove_own_file(file);
      if (!listed) leave(paths_.folder, listed.error());
      return;
    }
    for (const FolderEntry& entry : **listed) {
      if (needed_by_a_rerun(entry.path)) continue;
      if (entry.is_folder) {
        for (const RemovalRefusal& left : platform_.remove_tree(entry.path)) leave(left.path, left.reason);
        continue;
      }
      const Result<void> deleted = platform_.delete_file(entry.path);
      if (deleted) continue;
      // A link to a folder is never handed to the removal after exit, whose shell would empty the folder.
      if (entry.is_folder_link || !set_aside(entry.path)) leave(entry.path, deleted.error());
    }
  }

  // One of the installer's files, by its name; a folder of the user's under that name is left alone.
  void remove_own_file(const std::filesystem::path& file) {
    const Result<void> deleted = platform_.delete_file(file);
    if (deleted || !platform_.is_file(file)) return;
    if (!set_aside(file)) leave(file, deleted.error());
  }

  // The next name in the temporary folder for a file moved aside, where the system removes files after
  // exit; none when there is no such place the removal can reach.
  std::optional<std::filesystem::path> aside_name() {
    if (!platform_.removes_after_exit() || !temp_) return std::nullopt;
    const SetupFileNames& names = platform_.file_names();
    std::filesystem::path aside =
        *temp_ / ("kestrova-a-supprimer-" + std::to_string(platform_.process_id()) + "-" +
                  std::to_string(aside_count_++) + std::string(names.executable_suffix));
    // Moved where the removal cannot reach it, it would stay for good.
    if (names.longest_removal_path != 0 && aside.native().size() > names.longest_removal_path) {
      return std::nullopt;
    }
    return aside;
  }

  // Where a running program cannot be deleted (Windows), moves the file into the temporary folder and hands
  // it to the removal after exit; false when it could not be moved where that removal can reach it.
  bool set_aside(const std::filesystem::path& path) {
    const std::optional<std::filesystem::path> aside = aside_name();
    if (!aside || !platform_.rename_replacing(path, *aside)) return false;
    pending_.files.push_back(*aside);
    return true;
  }

  bool programs_run_elsewhere() {
    if (!runs_elsewhere_) runs_elsewhere_ = platform_.program_runs_elsewhere(paths_.folder);
    return *runs_elsewhere_;
  }

  // The receipt, the icon, the program, then the folder, each only once the one before went. The uninstall
  // entry, which goes after them, is left to run().
  void take_out_what_a_rerun_needs() {
    if (const Result<void> deleted = platform_.delete_file(paths_.receipt);
        !deleted && platform_.is_file(paths_.receipt)) {
      leave(paths_.receipt, deleted.error());
      return;
    }
    // The entry shows it: it is written again when the entry stays.
    const Result<void> icon = platform_.delete_file(paths_.display_icon);
    if (!icon && platform_.is_file(paths_.display_icon)) {
      leave(paths_.display_icon, icon.error());
      return;
    }
    icon_removed_ = icon.has_value();
    if (!take_out_program()) return;
    if (const Result<Removal> removed = platform_.remove_empty_folder(paths_.folder); !removed) {
      leave(paths_.folder, removed.error());
    } else if (*removed == Removal::kRefused || *removed == Removal::kHeld) {
      // What keeps it (the program that could not be moved out, a file the system still holds) goes with
      // the process; what another process holds it for, once that one lets go.
      pending_.folder = paths_.folder;
      pending_.folder_at_sign_in = *removed == Removal::kHeld;
    }
  }

  // Where the program waits until the entry that runs it is gone: the temporary folder where the system
  // removes files after exit (a browser's host may still run it then); elsewhere beside the install folder,
  // on its file system, under a hidden name of its own, which a run cut short leaves for the next to replace.
  std::optional<std::filesystem::path> program_aside_name() {
    if (platform_.removes_after_exit()) return aside_name();
    return program_beside_the_folder();
  }
  std::filesystem::path program_beside_the_folder() const {
    return paths_.folder.parent_path() / ("." + std::string(platform_.file_names().program) + ".a-supprimer");
  }

  // Moved aside rather than deleted, so that it comes back when a later step fails; else deleted, or left
  // where it is to the removal after exit, by the path that removal can reach it by. Not when the removal
  // would meet what keeps it now, another program holding it, or a browser's host running it while its
  // removal at the next sign-in cannot be arranged: then it stays, named, and false.
  bool take_out_program() {
    const std::filesystem::path& program = paths_.program;
    if (!platform_.is_file(program)) {
      take_up_program_left_aside();
      return true;
    }
    if (const std::optional<std::filesystem::path> aside = program_aside_name()) {
      if (programs_run_elsewhere()) {
        std::vector<std::filesystem::path> later = pending_.files;
        later.push_back(*aside);
        if (const Result<void> possible = platform_.can_remove_at_sign_in(later, paths_.folder); !possible) {
          leave(program, possible.error());
          return false;
        }
      }
      const Result<void> moved = platform_.rename_replacing(program, *aside);
      if (moved) {
        pending_.files.push_back(*aside);
        program_aside_ = *aside;
        return true;
      }
      // Beside its own folder, what refuses the move would refuse the folder's removal too: the program
      // stays, named. Behind a link in the folder's place (maybe to another file system), it goes as the
      // link does.
      if (!platform_.removes_after_exit() && folder_listed_) {
        leave(program, moved.error());
        return false;
      }
    }
    const Result<void> deleted = platform_.delete_file(program);
    if (deleted || !platform_.is_file(program)) return true;
    const Result<std::filesystem::path> running = platform_.running_program();
    if (platform_.removes_after_exit() && running && same_file(platform_, *running, program) &&
        !platform_.held_by_another(program) && !programs_run_elsewhere()) {
      program_left_ = platform_.canonical(program).value_or(program);
      pending_.files.push_back(*program_left_);
      return true;
    }
    leave(program, deleted.error());
    return false;
  }

  // Beside the folder, the program that a run cut short, or one that could not put it back, left there: the
  // entry still runs it, so it goes with the entry or comes back into the folder.
  void take_up_program_left_aside() {
    const std::filesystem::path aside = program_beside_the_folder();
    if (!platform_.is_file(aside)) return;
    pending_.files.push_back(aside);
    program_aside_ = aside;
  }

  // What a browser's host runs goes only once it ends, which may be long after this process, and a folder
  // another process holds once it is let go: at the next sign-in. What cannot be left to it is named; the
  // removal after exit still tries it.
  void arrange_sign_in() {
    if (!pending_.files.empty() && programs_run_elsewhere()) pending_.files_at_sign_in = pending_.files;
    if (pending_.files_at_sign_in.empty() && !pending_.folder_at_sign_in) return;
    const std::optional<std::filesystem::path> folder =
        pending_.folder_at_sign_in ? pending_.folder : std::nullopt;
    const Result<void> arranged = platform_.remove_at_sign_in(pending_.files_at_sign_in, folder);
    if (arranged) return;
    for (const std::filesystem::path& file : pending_.files_at_sign_in) {
      // The program comes back in place, and is named there.
      leave(file == program_aside_ ? paths_.program : file, arranged.error());
    }
    if (folder) leave(*folder, arranged.error());
    pending_.files_at_sign_in.clear();
    pending_.folder_at_sign_in = false;
  }

  // While anything stays, the uninstall entry does: the program it runs and the icon it shows come back.
  void put_back() {
    const bool moved = program_aside_.has_value();
    if (const std::optional<std::filesystem::path> pending = moved ? program_aside_ : program_left_) {
      forget_pending(*pending);
      // Back in the folder, the program must not go with it.
      if (pending_.folder == paths_.folder) {
        pending_.folder.reset();
        pending_.folder_at_sign_in = false;
      }
    }
    if (moved) {
      if (!platform_.exists(paths_.folder)) (void)platform_.create_folders(paths_.folder);
      if (const Result<void> back = platform_.rename_replacing(*program_aside_, paths_.program); !back) {
        // Where nothing removes it after exit, it is the program's only copy: it stays, named where it is.
        if (platform_.removes_after_exit()) pending_.files.push_back(*program_aside_);
        leave(platform_.removes_after_exit() ? paths_.program : *program_aside_, back.error());
      }
    }
    program_aside_.reset();
    program_left_.reset();
    if (icon_removed_) (void)platform_.write_file(paths_.display_icon, display_icon_bytes(paths_));
    icon_removed_ = false;
  }

  void forget_pending(const std::filesystem::path& file) {
    std::erase(pending_.files, file);
    std::erase(pending_.files_at_sign_in, file);
  }

  void start_removal_after_exit() {
    if (pending_.empty()) return;
    const Result<void> started = platform_.start_deferred_removal(pending_);
    if (started) return;
    // The program stays then, and the entry that runs it with it.
    if (program_aside_ || program_left_) {
      put_back();
      leave(paths_.program, started.error());
      if (entry_removed_) note(platform_.write_uninstall_entry(uninstall_entry_values(paths_)));
    }
    for (const std::filesystem::path& file : pending_.files) leave(file, started.error());
    if (pending_.folder) leave(*pending_.folder, started.error());
    pending_ = {};
  }

  SetupPlatform& platform_;
  const InstallPaths& paths_;
  PendingRemovals& pending_;
  const std::optional<std::filesystem::path> temp_;
  std::vector<std::string> left_;
  std::vector<std::string> others_;       // another install's manifests, each with the program it names
  std::vector<std::string> passed_over_;  // what the next run no longer meets
  bool receipt_goes_ = false;             // with the folder's other files
  bool folder_listed_ = false;            // a folder of its own, no link in its place
  std::size_t aside_count_ = 0;
  std::optional<bool> runs_elsewhere_;
  // Where the program went, until it is gone for good or put back: moved aside, or left in place to the
  // removal after exit.
  std::optional<std::filesystem::path> program_aside_;
  std::optional<std::filesystem::path> program_left_;
  bool icon_removed_ = false;
  bool entry_removed_ = false;
};

int run(const SetupRequest& request, SetupPlatform& platform) {
  SetupReport report;
  PendingRemovals pending;
  if (Result<Prepared> prepared = prepare(platform, request.mode); !prepared) {
    report.failure = std::move(prepared.error());
    report.touched = false;
  } else {
    // Held for the steps only: a message left open must not keep another run waiting.
    const std::shared_ptr<void> lock = platform.lock_setup(prepared->paths.folder);
    if (request.mode == SetupMode::kInstall) {
      report.failure = install(platform, *prepared, report.failed_on_file);
      if (!report.failure) report.host_path_misread = misread_host_path(platform, prepared->paths);
    } else {
      report = Uninstall(platform, prepared->paths, pending).run();
    }
  }

  if (!request.quiet) {
    platform.show_message(
        setup_message(request.mode, platform.user_language(), report, platform.credential_store_wording()),
        report.failure.has_value());
  }
  if (!pending.empty()) platform.release_deferred_removal();
  return report.failure ? kSetupFailed : kSetupSucceeded;
}

}  // namespace

CredentialPurge delete_stored_credentials(SecretStore& store, const CredentialStoreWording& wording) {
  CredentialPurge purge;
  std::size_t not_erased = 0;
  for (const std::string_view provider : kPurgedProviderIds) {
    if (const Result<void> erased = store.erase(provider); !erased) {
      ++not_erased;
      if (erased.error() == kSecretStoreUnavailable) purge.store_unreachable = true;
    }
  }
  if (not_erased > 0) {
    purge.failure =
        std::string(wording.label) + " : " + std::to_string(not_erased) + " clé(s) non effacée(s)";
  }
  return purge;
}

int install_or_uninstall(std::span<const std::string> args) {
  const std::optional<SetupRequest> request = read_setup_arguments(args);
  if (!request) return kSetupBadArguments;
  const std::unique_ptr<SetupPlatform> platform = make_setup_platform();
  return run(*request, *platform);
}

int install_or_uninstall(std::span<const std::string> args, SetupPlatform& platform) {
  const std::optional<SetupRequest> request = read_setup_arguments(args);
  if (!request) return kSetupBadArguments;
  return run(*request, platform);
}

}  // namespace kr
