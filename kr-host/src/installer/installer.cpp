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

constexpr std::string_view kUserFolderMissing = "dossier de l'utilisateur introuvable";
constexpr std::string_view kBadExtensionId = "identifiant d'extension absent ou invalide dans ce programme";
constexpr std::string_view kRegistryWriteRefused = "registre : écriture refusée";
constexpr std::string_view kRegistryEraseRefused = "registre : effacement refusé";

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

Result<Prepared> prepare(SetupPlatform& platform) {
  const std::optional<std::filesystem::path> user_folder = platform.user_data_folder();
  if (!user_folder) return std::unexpected(std::string(kUserFolderMissing));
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
    if (platform.exists(paths.program)) {
      (void)platform.delete_file(paths.old_program);
      if (const Result<void> moved = platform.rename_replacing(paths.program, paths.old_program); !moved) {
        return labelled("ancienne version", moved.error());
      }
    }
    if (const Result<void> copied = platform.copy_program(*running, paths.program); !copied) {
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
    if (!platform.register_browser_host(browser, paths.manifest, prepared.manifest)) {
      return std::string(kRegistryWriteRefused);
    }
  }
  if (!platform.write_uninstall_entry(prepared.uninstall_values)) return std::string(kRegistryWriteRefused);
  return std::nullopt;
}

std::optional<std::string> uninstall(SetupPlatform& platform, const Prepared& prepared,
                                     PendingRemovals& pending) {
  std::optional<std::string> failure;
  const auto keep_first = [&failure](std::optional<std::string> text) {
    if (!failure && text) failure = std::move(text);
  };

  const std::optional<std::filesystem::path> temp = platform.temp_folder();

  for (const Browser browser : kBrowsers) {
    if (platform.remove_browser_host(browser) == Removal::kRefused)
      keep_first(std::string(kRegistryEraseRefused));
  }
  if (platform.remove_uninstall_entry() == Removal::kRefused) keep_first(std::string(kRegistryEraseRefused));

  keep_first(delete_stored_credentials(*platform.secret_store(), platform.credential_store_wording()));

  // Not deletable now (a running program on some systems): set aside, removed after the process ends.
  const auto set_aside = [&](const std::filesystem::path& path, std::size_t n) {
    if (temp) {
      const std::filesystem::path aside =
          *temp / ("kestrova-a-supprimer-" + std::to_string(platform.process_id()) + "-" + std::to_string(n) +
                   std::string(platform.file_names().executable_suffix));
      if (platform.rename_replacing(path, aside)) {
        pending.files.push_back(aside);
        return;
      }
    }
    pending.files.push_back(path);
  };

  const InstallPaths& paths = prepared.paths;
  const std::filesystem::path& folder = paths.folder;
  if (const std::optional<std::vector<FolderEntry>> entries = platform.list_folder(folder)) {
    for (std::size_t n = 0; n < entries->size(); ++n) {
      const FolderEntry& entry = (*entries)[n];
      if (entry.is_folder) {
        (void)platform.remove_tree(entry.path);
        continue;
      }
      if (platform.delete_file(entry.path) || entry.is_folder_link) continue;
      set_aside(entry.path, n);
    }
  } else {
    // A link in the folder's place (moved elsewhere and linked back) is never listed: what it leads to is the
    // user's, but for the installer's own files, which go through it by name. Absent, they are no matter.
    std::vector<std::filesystem::path> own = {paths.program, paths.old_program, paths.manifest, paths.icon};
    if (paths.display_icon != paths.icon) own.push_back(paths.display_icon);
    for (std::size_t n = 0; n < own.size(); ++n) {
      if (!platform.delete_file(own[n]) && platform.is_file(own[n])) set_aside(own[n], n);
    }
  }
  if (platform.remove_empty_folder(folder) == Removal::kRefused) pending.folder = folder;
  return failure;
}

int run(const SetupRequest& request, SetupPlatform& platform) {
  std::optional<std::string> failure;
  PendingRemovals pending;
  if (Result<Prepared> prepared = prepare(platform); !prepared) {
    failure = std::move(prepared.error());
  } else if (request.mode == SetupMode::kInstall) {
    failure = install(platform, *prepared);
  } else {
    failure = uninstall(platform, *prepared, pending);
  }

  if (!request.quiet) {
    platform.show_message(
        setup_message(request.mode, platform.user_language(), failure, platform.credential_store_wording()),
        failure.has_value());
  }
  if (!pending.empty()) platform.start_deferred_removal(pending);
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
