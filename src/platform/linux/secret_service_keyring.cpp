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
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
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
  Result<std::optional<std::string>> lookup_impl(const std::string& folder) override {
    GError* raw = nullptr;
    gchar* found = api_.lookup(&token_schema(), nullptr, &raw, kAccountAttribute, kAccountValue, kFolderAttribute,
                               folder.c_str(), static_cast<const char*>(nullptr));
    const ErrorHolder error(raw, api_.free_error);
    if (error) return failure(*error);
    if (found == nullptr) return std::optional<std::string>();
    // Wiped and freed by libsecret's own function: the secret does not
    // linger in freed memory longer than our copy does.
    const std::unique_ptr<gchar, decltype(api_.free_password)> owned(found, api_.free_password);
    return std::optional<std::string>(owned.get());
  }

  Result<void> store_impl(const std::string& folder, const std::string& token) override {
    GError* raw = nullptr;
    const gboolean ok =
        api_.store(&token_schema(), SECRET_COLLECTION_DEFAULT, kLabel, token.c_str(), nullptr, &raw, kAccountAttribute,
                   kAccountValue, kFolderAttribute, folder.c_str(), static_cast<const char*>(nullptr));
    const ErrorHolder error(raw, api_.free_error);
    if (error) return failure(*error);
    if (!ok) return Error::io("the keyring did not keep the token");
    return Ok{};
  }

  Result<void> clear_impl(const std::string& folder) override {
    GError* raw = nullptr;
    // FALSE without an error: there was no entry, which is what we want.
    (void)api_.clear(&token_schema(), nullptr, &raw, kAccountAttribute, kAccountValue, kFolderAttribute, folder.c_str(),
                     static_cast<const char*>(nullptr));
    const ErrorHolder error(raw, api_.free_error);
    if (error) return failure(*error);
    return Ok{};
  }

 private:
  using ErrorHolder = std::unique_ptr<GError, decltype(&g_error_free)>;

  // The message speaks of D-Bus names and collections, never of the secret.
  [[nodiscard]] static Error failure(const GError& error) {
    return Error::io(error.message != nullptr ? error.message : "unknown keyring error");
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
  const bool bound = bind(library.get(), "secret_password_store_sync", api.store) &&
                     bind(library.get(), "secret_password_lookup_sync", api.lookup) &&
                     bind(library.get(), "secret_password_clear_sync", api.clear) &&
                     bind(library.get(), "secret_password_free", api.free_password) &&
                     bind(library.get(), "g_error_free", api.free_error);
  if (!bound) return nullptr;
  return std::make_unique<SecretServiceKeyring>(std::move(library), api);
}

}  // namespace tessaro
