// The device token at rest: in the desktop's keyring (the Secret Service)
// when one answers, otherwise in the file "device-token" of the data folder
// (mode 0600, written through a temporary sibling, fsync and rename).
//
//   TokenStore store(core.data_dir());                 // the process's keyring
//   TokenRead found = store.read();                  // keyring first, a file moved in
//   Result<TokenWrite> kept = store.write(token);    // keyring, else the file
//   store.remove();                                  // both places
//
// A keyring entry belongs to one data folder (it carries the folder's path
// as an attribute): a run with another data folder, such as a test run of
// the executable, neither sees nor deletes the token of the real one.
//
// The platform layer has no log of its own: read and write hand back the
// line that says which place was used, and the callers log it at INFO with
// target "pelora_tessaro_lib::pairing". The token itself never reaches a
// log line or an error detail.
//
// Any thread. Asking the keyring is a D-Bus round trip (it fails at once
// when no Secret Service answers, but a locked keyring may first show its
// own unlock prompt), so callers hold no lock of the program across these
// calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::string_view kDeviceTokenFile = "device-token";

// A keyring that keeps one token per data folder. The public calls hold the
// checks every implementation shares (the folder's key, a token the keyring
// can take); the *_impl hooks only talk to the keyring. An error means the
// keyring did not answer or refused; "no entry" is not an error. Error
// details carry the keyring's own message, never the token.
class Keyring {
 public:
  virtual ~Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // For log lines: "Secret Service keyring".
  [[nodiscard]] virtual std::string_view name() const = 0;

  [[nodiscard]] Result<std::optional<std::string>> lookup(const std::filesystem::path& data_dir);
  // Replaces an older entry of the same folder. Invalid for a token that is
  // empty, not UTF-8 or holds a zero byte.
  [[nodiscard]] Result<void> store(const std::filesystem::path& data_dir, std::string_view token);
  // Removing a missing entry succeeds.
  [[nodiscard]] Result<void> clear(const std::filesystem::path& data_dir);

  // The folder as the entry's attribute: absolute and lexically normal, so
  // "/a/b/" and "/a/./b" name one entry.
  [[nodiscard]] static std::string folder_key(const std::filesystem::path& data_dir);

 protected:
  Keyring() = default;
  [[nodiscard]] virtual Result<std::optional<std::string>> lookup_impl(const std::string& folder) = 0;
  [[nodiscard]] virtual Result<void> store_impl(const std::string& folder, const std::string& token) = 0;
  [[nodiscard]] virtual Result<void> clear_impl(const std::string& folder) = 0;
};

// The Secret Service through libsecret, loaded at run time with dlopen, so
// that the executable itself (also every PDF text worker it starts) links
// neither libsecret nor GLib. Schema "de.pelora.tessaro", attributes
// "account" = "device-token" and "folder" = the data folder. None when
// libsecret-1.so.0 cannot be loaded or lacks a function we call.
[[nodiscard]] std::unique_ptr<Keyring> load_secret_service_keyring();

// The keyring of this process: the Secret Service, loaded on first use, or
// none. A test binary replaces it with replace_system_keyring (none, or a
// fake) before any core exists, so no core it builds reaches the desktop's
// real keyring. The replacement is not owned and must outlive every use.
[[nodiscard]] Keyring* system_keyring();
void replace_system_keyring(Keyring* keyring);

enum class TokenPlace { Keyring, File };

struct TokenRead {
  std::optional<std::string> token;
  std::optional<TokenPlace> place;  // where the token was found
  // Which place was used and why, for the caller's INFO line; empty when
  // there is nothing to say (no token anywhere, the keyring answered).
  std::string log_line;
};

struct TokenWrite {
  TokenPlace place = TokenPlace::File;
  std::string log_line;  // as in TokenRead
};

class TokenStore {
 public:
  // `keyring` none: the file alone.
  explicit TokenStore(std::filesystem::path data_dir, Keyring* keyring = system_keyring());

  // The token, trimmed of white space at both ends; none when there is no
  // usable one (missing, unreadable, not UTF-8, only white space: such a
  // file stays). Keyring first. A token in the file is moved into the
  // keyring when it answers (the file then goes), also when the keyring
  // holds an older one: every write to the keyring removes the file, so a
  // file beside a keyring entry was written later, while the keyring did
  // not answer. The file is opened without following a symbolic link.
  [[nodiscard]] TokenRead read();

  // Keeps `token` exactly as given: in the keyring when it answers (a file
  // left from earlier then goes), else in the file. The file is written to
  // "device-token.tmp" (O_NOFOLLOW; mode 0600 set with fchmod, whatever an
  // older temporary file had), synchronised and renamed over
  // "device-token"; the temporary file is removed when any step fails. The
  // error detail names the failed step and the system's text.
  [[nodiscard]] Result<TokenWrite> write(std::string_view token);

  // Removes the keyring entry and the file; every error is ignored.
  void remove();

  [[nodiscard]] std::filesystem::path file_path() const { return data_dir_ / kDeviceTokenFile; }

 private:
  [[nodiscard]] std::optional<std::string> read_file() const;
  [[nodiscard]] Result<void> write_file(std::string_view token) const;
  // Whether no file is left (also when there was none).
  [[nodiscard]] bool remove_file() const;

  std::filesystem::path data_dir_;
  Keyring* keyring_;
};

}  // namespace tessaro
