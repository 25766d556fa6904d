#include "installer.hpp"

#include "allow_list.hpp"
#include "icon.hpp"
#include "setup_arguments.hpp"
#include "setup_data.hpp"
#include "setup_messages.hpp"

#include <algorithm>
#include <vector>

namespace kr {
namespace {

constexpr std::string_view kBadExtensionId = "identifiant d'extension absent ou invalide dans ce programme";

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

std::optional<std::string> install(SetupPlatform& platform, const Prepared& prepared) {
  const InstallPaths& paths = prepared.paths;
  const Result<std::filesystem::path> running = platform.running_program();
  if (!running) return running.error();
  if (const Result<void> made = platform.create_folders(paths.folder); !made) {
    return labelled("dossier d'installation", made.error());
  }
  if (!same_file(platform, *running, paths.program)) {
    bool set_aside = false;
    if (platform.exists(paths.program)) {
      (void)platform.delete_file(paths.old_program);
      if (const Result<void> moved = platform.rename_replacing(paths.program, paths.old_program); !moved) {
        return labelled("ancienne version", moved.error());
      }
      set_aside = true;
    }
    if (const Result<void> copied = platform.copy_program(*running, paths.program); !copied) {
      // A copy that fails (a full disk) must not leave the manifests naming no program.
      if (set_aside) (void)platform.rename_replacing(paths.old_program, paths.program);
      return labelled("copie du programme", copied.error());
    }
  }
  if (const Result<void> written = platform.write_file(paths.manifest, prepared.manifest); !written) {
    return labelled("manifeste", written.error());
  }
  (void)platform.write_file(paths.icon, build_icon_file());
  if (paths.display_icon != paths.icon) {
    (void)platform.write_file(paths.display_icon, build_icon_png(kDesktopIconSize));
  }
  for (const Browser browser : kBrowsers) {
    if (std::optional<std::string> refused =
            platform.register_browser_host(browser, paths.manifest, prepared.manifest)) {
      return refused;
    }
  }
  return platform.write_uninstall_entry(prepared.uninstall_values);
}

// One line per thing left: "effacement de <path> : <reason>".
std::optional<std::string> leftover_text(
    const std::vector<std::pair<std::filesystem::path, std::string>>& left) {
  if (left.empty()) return std::nullopt;
  std::string text;
  for (const auto& [path, reason] : left) {
    if (!text.empty()) text += '\n';
    text += "effacement de " + path_text(path) + " : " + reason;
  }
  return text;
}

std::optional<std::string> uninstall(SetupPlatform& platform, const Prepared& prepared,
                                     PendingRemovals& pending) {
  std::optional<std::string> failure;
  const auto keep_first = [&failure](std::optional<std::string> text) {
    if (!failure && text) failure = std::move(text);
  };

  const std::optional<std::filesystem::path> temp = platform.temp_folder();

  for (const Browser browser : kBrowsers) keep_first(platform.remove_browser_host(browser));
  keep_first(platform.remove_uninstall_entry());

  keep_first(delete_stored_credentials(*platform.secret_store(), platform.credential_store_wording()));

  // What stays for good, with the system's reason; where the platform removes after exit, only what that
  // removal cannot be handed.
  std::vector<std::pair<std::filesystem::path, std::string>> left;
  const bool after_exit = platform.removes_after_exit();

  // Not deletable now (a running program on Windows): set aside, removed after the process ends. `through`
  // is the path the removal after exit can reach it by, which a link on the way may not stay for.
  const auto set_aside = [&](const std::filesystem::path& path, std::size_t n, const std::string& reason,
                             const std::filesystem::path& through) {
    if (!after_exit) {
      left.emplace_back(path, reason);
      return;
    }
    const SetupFileNames& names = platform.file_names();
    if (temp) {
      const std::filesystem::path aside =
          *temp / ("kestrova-a-supprimer-" + std::to_string(platform.process_id()) + "-" + std::to_string(n) +
                   std::string(names.executable_suffix));
      // Moved where the removal cannot reach it, it would stay for good; where it is, it goes.
      const bool reachable =
          names.longest_removal_path == 0 || aside.native().size() <= names.longest_removal_path;
      if (reachable && platform.rename_replacing(path, aside)) {
        pending.files.push_back(aside);
        return;
      }
    }
    pending.files.push_back(through);
  };

  const InstallPaths& paths = prepared.paths;
  const std::filesystem::path& folder = paths.folder;
  if (const std::optional<std::vector<FolderEntry>> entries = platform.list_folder(folder)) {
    for (std::size_t n = 0; n < entries->size(); ++n) {
      const FolderEntry& entry = (*entries)[n];
      if (entry.is_folder) {
        if (const Result<void> removed = platform.remove_tree(entry.path); !removed && !after_exit) {
          left.emplace_back(entry.path, removed.error());
        }
        continue;
      }
      const Result<void> deleted = platform.delete_file(entry.path);
      if (deleted || entry.is_folder_link) continue;
      set_aside(entry.path, n, deleted.error(), entry.path);
    }
  } else {
    // A link in the folder's place (moved elsewhere and linked back) is never listed: what it leads to is the
    // user's, but for the installer's own files, which go through it by name. Absent, they are no matter.
    // The link goes below, before the removal after exit runs: that removal gets the paths behind it.
    std::vector<std::filesystem::path> own = {paths.program, paths.old_program, paths.manifest, paths.icon};
    if (paths.display_icon != paths.icon) own.push_back(paths.display_icon);
    for (std::size_t n = 0; n < own.size(); ++n) {
      const Result<void> deleted = platform.delete_file(own[n]);
      if (!deleted && platform.is_file(own[n])) {
        set_aside(own[n], n, deleted.error(), platform.canonical(own[n]).value_or(own[n]));
      }
    }
  }
  if (const Result<Removal> removed = platform.remove_empty_folder(folder); !removed) {
    left.emplace_back(folder, removed.error());
  } else if (*removed == Removal::kRefused && (after_exit || left.empty())) {
    // What keeps it (a file the system still holds) goes with the process.
    pending.folder = folder;
  }

  if (!pending.empty()) {
    if (const Result<void> started = platform.start_deferred_removal(pending); !started) {
      for (const std::filesystem::path& file : pending.files) left.emplace_back(file, started.error());
      if (pending.folder) left.emplace_back(*pending.folder, started.error());
      pending = {};
    }
  }
  keep_first(leftover_text(left));
  return failure;
}

int run(const SetupRequest& request, SetupPlatform& platform) {
  std::optional<std::string> failure;
  PendingRemovals pending;
  if (Result<Prepared> prepared = prepare(platform, request.mode); !prepared) {
    failure = std::move(prepared.error());
  } else {
    // Held for the steps only: a message left open must not keep another run waiting.
    const std::shared_ptr<void> lock = platform.lock_setup(prepared->paths.folder);
    failure = request.mode == SetupMode::kInstall ? install(platform, *prepared)
                                                  : uninstall(platform, *prepared, pending);
  }

  if (!request.quiet) {
    platform.show_message(
        setup_message(request.mode, platform.user_language(), failure, platform.credential_store_wording()),
        failure.has_value());
  }
  if (!pending.empty()) platform.release_deferred_removal();
  return failure ? kSetupFailed : kSetupSucceeded;
}

}  // namespace

std::optional<std::string> delete_stored_credentials(SecretStore& store,
                                                     const CredentialStoreWording& wording) {
  std::size_t not_erased = 0;
  for (const std::string_view provider : kPurgedProviderIds) {
    if (!store.erase(provider)) ++not_erased;
  }
  if (not_erased == 0) return std::nullopt;
  return std::string(wording.label) + " : " + std::to_string(not_erased) + " clé(s) non effacée(s)";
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
