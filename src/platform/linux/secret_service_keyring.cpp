// The Secret Service keyring through libsecret, loaded with dlopen.
//
// Only the types and declarations of <libsecret/secret.h> are used here
// (decltype of the functions for the pointers), never a symbol: the build
// takes libsecret's include path but does not link it, so the executable
// starts without libsecret and GLib, and loads them on the first use of the
// token store alone. dlsym on the libsecret handle also finds the GLib
// functions, since GLib is among the handle's own dependencies.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "build_config.hpp"
#include "platform/token_store.hpp"

namespace tessaro {
namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccountValue = "device-token";
constexpr const char* kFolderAttribute = "folder";
constexpr const char* kLabel = "Pelora Tessaro device token";

struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

struct SecretApi {
  decltype(&secret_service_get_sync) get_service = nullptr;
  decltype(&secret_collection_for_alias_sync) collection_for_alias = nullptr;
  decltype(&secret_collection_get_locked) collection_locked = nullptr;
  decltype(&g_dbus_proxy_get_object_path) object_path = nullptr;
  decltype(&secret_attributes_build) build_attributes = nullptr;
  decltype(&secret_service_search_sync) search = nullptr;
  decltype(&secret_item_get_locked) item_locked = nullptr;
  decltype(&secret_item_get_secret) item_secret = nullptr;
  decltype(&secret_value_get_text) value_text = nullptr;
  decltype(&secret_value_unref) free_value = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_cancellable_new) new_cancellable = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_cancellable_is_cancelled) is_cancelled = nullptr;
  decltype(&g_hash_table_unref) free_table = nullptr;
  decltype(&g_list_free_full) free_list = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) free_error = nullptr;
};

template <class F>
[[nodiscard]] bool bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// The schema every entry of the program carries. SECRET_SCHEMA_NONE: the
// schema's name is stored as an attribute too, so lookups match on it.
const SecretSchema& token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = build::APP_ID;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;  // the zeroed third entry ends the list
  }();
  return schema;
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(Library library, SecretApi api) : library_(std::move(library)), api_(api) {}

  [[nodiscard]] std::string_view name() const override { return "Secret Service keyring"; }

 protected:
  Result<KeyringLookup> lookup_impl(const std::string& folder, KeyringCall& call) override {
    // SearchItems without the unlock flag: libsecret's plain lookup would
    // unlock a locked collection, and so show its prompt and wait for it.
    const Cancellable cancellable(*this, call);
    GError* raw = nullptr;
    const Object service(api_.get_service(SECRET_SERVICE_OPEN_SESSION, cancellable.get(), &raw), api_.unref);
    if (raw != nullptr) return failure(raw, cancellable);
    const std::unique_ptr<GHashTable, decltype(api_.free_table)> attributes(
        api_.build_attributes(&token_schema(), kAccountAttribute, kAccountValue, kFolderAttribute, folder.c_str(),
                              static_cast<const char*>(nullptr)),
        api_.free_table);
    GList* items = api_.search(reinterpret_cast<SecretService*>(service.get()), &token_schema(), attributes.get(),
                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                               cancellable.get(), &raw);
    if (raw != nullptr) return failure(raw, cancellable);
    const std::unique_ptr<GList, ListFree> owned(items, ListFree{api_.free_list, api_.unref});
    KeyringLookup found;
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (api_.item_locked(item) != FALSE) {
        found.locked = true;
        continue;
      }
      const std::unique_ptr<SecretValue, decltype(api_.free_value)> value(api_.item_secret(item), api_.free_value);
      const gchar* text = value ? api_.value_text(value.get()) : nullptr;
      if (text != nullptr) return KeyringLookup{std::string(text), false};
    }
    return found;
  }

  Result<std::optional<std::string>> unlock_and_lookup_impl(const std::string& folder, KeyringCall& call) override {
    // libsecret's lookup unlocks what it finds locked: the prompt is shown
    // and waited for here, on a thread that may wait.
    const Cancellable cancellable(*this, call);
    GError* raw = nullptr;
    gchar* found = api_.lookup(&token_schema(), cancellable.get(), &raw, kAccountAttribute, kAccountValue,
                               kFolderAttribute, folder.c_str(), static_cast<const char*>(nullptr));
    if (raw != nullptr) return failure(raw, cancellable);
    if (found == nullptr) return std::optional<std::string>();
    // Wiped and freed by libsecret's own function: the secret does not
    // linger in freed memory longer than our copy does.
    const std::unique_ptr<gchar, decltype(api_.free_password)> owned(found, api_.free_password);
    return std::optional<std::string>(owned.get());
  }

  Result<void> store_impl(const std::string& folder, const std::string& token, KeyringCall& call) override {
    const Cancellable cancellable(*this, call);
    GError* raw = nullptr;
    const Object service(api_.get_service(SECRET_SERVICE_OPEN_SESSION, cancellable.get(), &raw), api_.unref);
    if (raw != nullptr) return failure(raw, cancellable);
    // Storing into the default alias would create a missing collection or
    // unlock a locked one, each with a dialog that waits for a person.
    const Object collection(
        api_.collection_for_alias(reinterpret_cast<SecretService*>(service.get()), SECRET_COLLECTION_DEFAULT,
                                  SECRET_COLLECTION_NONE, cancellable.get(), &raw),
        api_.unref);
    if (raw != nullptr) return failure(raw, cancellable);
    if (!collection) return Error{ErrorKind::Rejected, {}, "the keyring has no default collection"};
    auto* as_collection = reinterpret_cast<SecretCollection*>(collection.get());
    if (api_.collection_locked(as_collection) != FALSE) {
      return Error{ErrorKind::Rejected, {}, "the default collection of the keyring is locked"};
    }
    const gboolean ok = api_.store(&token_schema(), api_.object_path(reinterpret_cast<GDBusProxy*>(as_collection)),
                                   kLabel, token.c_str(), cancellable.get(), &raw, kAccountAttribute, kAccountValue,
                                   kFolderAttribute, folder.c_str(), static_cast<const char*>(nullptr));
    if (raw != nullptr) return failure(raw, cancellable);
    if (!ok) return Error::io("the keyring did not keep the token");
    return Ok{};
  }

  Result<void> clear_impl(const std::string& folder, KeyringCall& call) override {
    const Cancellable cancellable(*this, call);
    GError* raw = nullptr;
    // FALSE without an error: there was no entry, which is what we want.
    (void)api_.clear(&token_schema(), cancellable.get(), &raw, kAccountAttribute, kAccountValue, kFolderAttribute,
                     folder.c_str(), static_cast<const char*>(nullptr));
    if (raw != nullptr) return failure(raw, cancellable);
    return Ok{};
  }

 private:
  using Object = std::unique_ptr<void, decltype(&g_object_unref)>;
  struct ListFree {
    decltype(&g_list_free_full) free_list;
    decltype(&g_object_unref) unref;
    void operator()(GList* list) const { free_list(list, unref); }
  };

  // A GCancellable that a KeyringCall's cancel() reaches, for one call.
  class Cancellable {
   public:
    Cancellable(const SecretServiceKeyring& keyring, KeyringCall& call)
        : api_(keyring.api_), call_(call), cancellable_(api_.new_cancellable()) {
      GCancellable* c = cancellable_;
      auto cancel = api_.cancel;
      call_.on_cancel([c, cancel] { cancel(c); });
    }
    ~Cancellable() {
      // After forget() no cancel() touches the GCancellable any more.
      call_.forget();
      api_.unref(cancellable_);
    }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;

    [[nodiscard]] GCancellable* get() const { return cancellable_; }
    [[nodiscard]] bool cancelled() const { return api_.is_cancelled(cancellable_) != FALSE; }

   private:
    const SecretApi& api_;
    KeyringCall& call_;
    GCancellable* cancellable_;
  };

  // The message speaks of D-Bus names and collections, never of the secret.
  [[nodiscard]] Error failure(GError* raw, const Cancellable& cancellable) const {
    const std::unique_ptr<GError, decltype(&g_error_free)> error(raw, api_.free_error);
    std::string message = error->message != nullptr ? error->message : "unknown keyring error";
    if (cancellable.cancelled()) return Error{ErrorKind::Cancelled, {}, std::move(message)};
    return Error::io(std::move(message));
  }

  // Declared first: destroyed last, after nothing can call into it.
  Library library_;
  SecretApi api_;
};

}  // namespace

std::unique_ptr<Keyring> load_secret_service_keyring() {
  // RTLD_NODELETE: GLib starts a D-Bus worker thread of its own that runs
  // until the process ends; its code must never be unmapped under it, even
  // when our handle goes.
  Library library(::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!library) return nullptr;
  SecretApi api;
  const bool bound = bind(library.get(), "secret_service_get_sync", api.get_service) &&
                     bind(library.get(), "secret_collection_for_alias_sync", api.collection_for_alias) &&
                     bind(library.get(), "secret_collection_get_locked", api.collection_locked) &&
                     bind(library.get(), "g_dbus_proxy_get_object_path", api.object_path) &&
                     bind(library.get(), "secret_attributes_build", api.build_attributes) &&
                     bind(library.get(), "secret_service_search_sync", api.search) &&
                     bind(library.get(), "secret_item_get_locked", api.item_locked) &&
                     bind(library.get(), "secret_item_get_secret", api.item_secret) &&
                     bind(library.get(), "secret_value_get_text", api.value_text) &&
                     bind(library.get(), "secret_value_unref", api.free_value) &&
                     bind(library.get(), "secret_password_store_sync", api.store) &&
                     bind(library.get(), "secret_password_lookup_sync", api.lookup) &&
                     bind(library.get(), "secret_password_clear_sync", api.clear) &&
                     bind(library.get(), "secret_password_free", api.free_password) &&
                     bind(library.get(), "g_cancellable_new", api.new_cancellable) &&
                     bind(library.get(), "g_cancellable_cancel", api.cancel) &&
                     bind(library.get(), "g_cancellable_is_cancelled", api.is_cancelled) &&
                     bind(library.get(), "g_hash_table_unref", api.free_table) &&
                     bind(library.get(), "g_list_free_full", api.free_list) &&
                     bind(library.get(), "g_object_unref", api.unref) &&
                     bind(library.get(), "g_error_free", api.free_error);
  if (!bound) return nullptr;
  return std::make_unique<SecretServiceKeyring>(std::move(library), api);
}

}  // namespace tessaro
