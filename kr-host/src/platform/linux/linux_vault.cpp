// The host's credential vault on Linux: API keys kept by the Secret Service (the desktop keyring) through
// libsecret, one item per provider in the default collection. Items carry our own schema
// "com.kestrova.core.Secret" with the attributes service "Kestrova" and entry "cle-ia:" + provider id.
//
// Traps: every operation talks to another process over D-Bus and may wait on the user (an unlock prompt),
// so each one runs under a 30-second deadline and never holds the event loop for good. A Secret Service
// that cannot be reached (no session bus, no keyring daemon, or no answer when first asked) reads as no key,
// and set and erase fail with "coffre du système indisponible": a key kept in a keyring out of reach is never
// reported erased. A refusal or time-out after that gives the refusal texts. A locked item (a keyring locked
// with its password) is unlocked before it is read or erased, which may prompt; if it stays locked, erase
// fails rather than leave the key behind unsaid.
//
// build_secret_store also silences GLib's own messages for the whole process: its debug output would
// otherwise go to standard output, which carries the frames. The store is reported as "Trousseau de clés du
// système".
#include "vault.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kr {
namespace {

constexpr std::string_view kDisplayName = "Trousseau de clés du système";
constexpr char kServiceName[] = "Kestrova";
constexpr std::string_view kEntryPrefix = "cle-ia:";

// Long enough for the user to answer an unlock prompt; a daemon that never answers holds the event loop
// no longer than this.
constexpr guint kDeadlineMs = 30'000;

SecretSchema vault_schema() {
  SecretSchema schema{};
  schema.name = "com.kestrova.core.Secret";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
const SecretSchema kSchema = vault_schema();

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  // The value's memory is wiped before it is released.
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// One context for every vault call of the process, never freed: the service proxy that libsecret caches
// delivers its signals on the context it was made on. Nothing but the vault's calls iterates it.
GMainContext* vault_context() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

// One vault operation: its asynchronous calls run on the vault's context, iterated here until each one
// completes. At the deadline a timer cancels whatever still waits; a call that does not complete soon after
// (a library that drops its callback) is left behind, and so is every later call of the operation.
class VaultCall {
 public:
  VaultCall() : context_(vault_context()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = start_timer(kDeadlineMs, &VaultCall::on_deadline);
  }
  ~VaultCall() {
    stop_timer(deadline_);
    stop_timer(grace_);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
  }
  VaultCall(const VaultCall&) = delete;
  VaultCall& operator=(const VaultCall&) = delete;

  // Starts `start(cancellable, callback, data)` and waits for its result; none when the call was left
  // behind.
  template <class Start>
  ResultPtr await(Start&& start) {
    if (given_up_) return nullptr;
    auto* slot = new Slot;
    start(cancellable_, &VaultCall::on_ready, slot);
    while (slot->result == nullptr && !given_up_) g_main_context_iteration(context_, TRUE);
    if (slot->result == nullptr) {
      slot->abandoned = true;  // freed by the callback, if it ever comes
      return nullptr;
    }
    ResultPtr result(slot->result);
    delete slot;
    return result;
  }

 private:
  // How long a cancelled call may take to complete.
  static constexpr guint kGraceMs = 1'000;

  struct Slot {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };

  GSource* start_timer(guint ms, GSourceFunc fire) {
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(timer, fire, this, nullptr);
    g_source_attach(timer, context_);
    return timer;
  }
  static void stop_timer(GSource* timer) {
    if (timer == nullptr) return;
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    if (slot->abandoned) {
      delete slot;
      return;
    }
    slot->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_deadline(gpointer data) {
    auto* call = static_cast<VaultCall*>(data);
    g_cancellable_cancel(call->cancellable_);
    call->grace_ = call->start_timer(kGraceMs, &VaultCall::on_grace);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_grace(gpointer data) {
    static_cast<VaultCall*>(data)->given_up_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GSource* grace_ = nullptr;
  bool given_up_ = false;
};

// The Secret Service answered; or is not there at all (nothing can have been stored); or is there but did
// not answer in time.
enum class Reach { kOpen, kNoService, kSilent };

struct OpenService {
  Reach reach;
  ServicePtr service;
};

bool timed_out(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

OpenService open_service(VaultCall& call) {
  const ResultPtr result =
      call.await([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, ready, slot);
      });
  if (!result) return {Reach::kSilent, nullptr};
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_get_finish(result.get(), &raw_error));
  const ErrorPtr error(raw_error);
  if (!service) return {error && timed_out(error.get()) ? Reach::kSilent : Reach::kNoService, nullptr};
  // The bus connection is shared and would end the whole process if the bus went away.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
  return {Reach::kOpen, std::move(service)};
}

// D-Bus carries only UTF-8 text without NUL; no item can be named by anything else.
bool nameable(std::string_view provider_id) {
  return g_utf8_validate_len(provider_id.data(), provider_id.size(), nullptr);
}

std::string entry_name(std::string_view provider_id) {
  std::string name(kEntryPrefix);
  name += provider_id;
  return name;
}

AttributesPtr entry_attributes(const std::string& entry) {
  return AttributesPtr(
      secret_attributes_build(&kSchema, "service", kServiceName, "entry", entry.c_str(), nullptr));
}

// The secret a lookup reads: of the first unlocked item of the entry, else of the first locked one once
// unlocked. Read through a search rather than secret_service_lookup, which in libsecret 0.20 keeps every
// reply that carried a secret for good; a search asks for the unlock only when that item is locked.
ValuePtr read_secret(VaultCall& call, SecretService* service, GHashTable* attributes) {
  const ResultPtr searched =
      call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
        secret_service_search(service, &kSchema, attributes, SECRET_SEARCH_LOAD_SECRETS, cancellable, ready,
                              slot);
      });
  if (!searched) return nullptr;
  const ItemsPtr items(secret_service_search_finish(service, searched.get(), nullptr));
  if (!items) return nullptr;
  SecretItem* item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(item)) {
    const ResultPtr unlocked =
        call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
          secret_service_unlock(service, items.get(), cancellable, ready, slot);
        });
    if (!unlocked || secret_service_unlock_finish(service, unlocked.get(), nullptr, nullptr) <= 0 ||
        secret_item_get_locked(item))
      return nullptr;
    const ResultPtr loaded =
        call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
          secret_item_load_secret(item, cancellable, ready, slot);
        });
    if (!loaded || !secret_item_load_secret_finish(item, loaded.get(), nullptr)) return nullptr;
  }
  return ValuePtr(secret_item_get_secret(item));
}

// Deletes every item of the entry, a locked one once unlocked as a read would have it; false when any stays,
// locked or refused. (secret_service_clear passes over locked items and reports nothing to erase.)
bool delete_items(VaultCall& call, SecretService* service, GHashTable* attributes) {
  const ResultPtr searched =
      call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
        secret_service_search(service, &kSchema, attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                              cancellable, ready, slot);
      });
  if (!searched) return false;
  GError* raw_error = nullptr;
  const ItemsPtr items(secret_service_search_finish(service, searched.get(), &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return false;
  // The search unlocks what it can and says nothing of what stays locked: each item says it itself.
  bool all_deleted = true;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    SecretItem* item = SECRET_ITEM(node->data);
    if (secret_item_get_locked(item)) {
      all_deleted = false;
      continue;
    }
    const ResultPtr deleted =
        call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
          secret_item_delete(item, cancellable, ready, slot);
        });
    if (!deleted || !secret_item_delete_finish(item, deleted.get(), nullptr)) all_deleted = false;
  }
  return all_deleted;
}

Result<void> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

class SystemSecretStore final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view provider_id) override {
    std::optional<std::string> key;
    VaultCall call;
    const OpenService open = open_service(call);
    if (open.reach != Reach::kOpen || !nameable(provider_id)) return key;
    SecretService* service = open.service.get();
    const AttributesPtr attributes = entry_attributes(entry_name(provider_id));
    const ValuePtr value = read_secret(call, service, attributes.get());
    if (!value) return key;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view stored(bytes, length);
    if (readable_secret(stored)) key.emplace(stored);
    return key;
  }

  Result<void> set(std::string_view provider_id, std::string_view secret) override {
    VaultCall call;
    const OpenService open = open_service(call);
    if (open.reach != Reach::kOpen) return failure(kSecretStoreUnavailable);
    if (!nameable(provider_id) || !storable_secret(secret)) return failure(kSecretWriteRefused);
    SecretService* service = open.service.get();
    const std::string entry = entry_name(provider_id);
    const std::string label = std::string(kServiceName) + " " + entry;
    const AttributesPtr attributes = entry_attributes(entry);
    // Copied into memory that is wiped on release; the length keeps every byte, NUL included.
    const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const ResultPtr result =
        call.await([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer slot) {
          secret_service_store(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                               value.get(), cancellable, ready, slot);
        });
    if (!result) return failure(kSecretWriteRefused);
    GError* raw_error = nullptr;
    const bool stored = secret_service_store_finish(service, result.get(), &raw_error);
    const ErrorPtr error(raw_error);
    if (!stored) return failure(kSecretWriteRefused);
    return {};
  }

  Result<void> erase(std::string_view provider_id) override {
    VaultCall call;
    const OpenService open = open_service(call);
    // A keyring out of reach may still hold the key: that is no erasure.
    if (open.reach != Reach::kOpen) return failure(kSecretStoreUnavailable);
    if (!nameable(provider_id)) return {};
    const AttributesPtr attributes = entry_attributes(entry_name(provider_id));
    if (!delete_items(call, open.service.get(), attributes.get())) return failure(kSecretEraseRefused);
    return {};
  }
};

}  // namespace

SecretStoreHandle build_secret_store() {
  static std::once_flag silenced;
  std::call_once(silenced, [] { g_log_set_writer_func(&discard_log, nullptr, nullptr); });
  return {std::make_shared<SystemSecretStore>(), std::string(kDisplayName)};
}

}  // namespace kr
