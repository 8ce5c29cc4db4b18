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
// Any thread, and never held up by the keyring for long: every call the
// store makes asks without a prompt and gives up after kKeyringPatience on
// its clock (a keyring that does not answer, a D-Bus call that hangs). The
// one call that may wait for a person, read_unlocking, is for a thread that
// may wait, and the caller can cancel it. Callers hold no lock of the
// program across these calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::string_view kDeviceTokenFile = "device-token";

// How long the store waits for the keyring before it keeps to the file. A
// keyring that answers does so in milliseconds; one that takes longer is
// waiting for something (a prompt, a hung service) that nobody may be there
// to give.
inline constexpr Millis kKeyringPatience{2'000};

// One call to the keyring, and the way for its caller to give up on it. The
// backend ties the call's waiting to it: after cancel() the call returns
// soon with an error of kind Cancelled (a prompt on the screen is dismissed).
class KeyringCall {
 public:
  KeyringCall() = default;
  KeyringCall(const KeyringCall&) = delete;
  KeyringCall& operator=(const KeyringCall&) = delete;
  ~KeyringCall() = default;

  // Any thread, any number of times.
  void cancel();
  [[nodiscard]] bool cancelled() const;

  // For a backend: `stop` runs on the thread that cancels (at once when the
  // call is cancelled already), under this object's lock, so it must not
  // call back into it. After forget() returns it runs no more, so what it
  // touches may go.
  void on_cancel(std::function<void()> stop);
  void forget();

 private:
  mutable std::mutex m_;  // protects cancelled_ and stop_
  bool cancelled_ = false;
  std::function<void()> stop_;
};

// What the keyring says of a folder's entry when it is asked without a
// prompt.
struct KeyringLookup {
  std::optional<std::string> token;  // none: no entry, or one behind the lock
  // An entry is there, in a locked collection: the token exists but cannot
  // be read until somebody unlocks the keyring. Not the same as no entry.
  bool locked = false;
};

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

  // Never shows a prompt: an entry in a locked collection is reported as
  // locked, not unlocked to be read.
  [[nodiscard]] Result<KeyringLookup> lookup(const std::filesystem::path& data_dir, KeyringCall& call);
  // The entry's token, unlocking the keyring first where it is locked: the
  // keyring may show its unlock prompt, and the call waits for the person's
  // answer (or for `call` to be cancelled). A dismissed prompt is an error.
  [[nodiscard]] Result<std::optional<std::string>> unlock_and_lookup(const std::filesystem::path& data_dir,
                                                                     KeyringCall& call);
  // Replaces an older entry of the same folder, only where the keyring can
  // take it without asking anybody: into an unlocked default collection.
  // Without a default collection, or with a locked one, an error of kind
  // Rejected, and nothing shown (creating or unlocking one opens a dialog
  // that may wait for ever on a computer left alone). Invalid for a token
  // that is empty, not UTF-8 or holds a zero byte.
  [[nodiscard]] Result<void> store(const std::filesystem::path& data_dir, std::string_view token, KeyringCall& call);
  // Removing a missing entry succeeds.
  [[nodiscard]] Result<void> clear(const std::filesystem::path& data_dir, KeyringCall& call);

  // The folder as the entry's attribute: absolute and lexically normal, so
  // "/a/b/" and "/a/./b" name one entry.
  [[nodiscard]] static std::string folder_key(const std::filesystem::path& data_dir);

 protected:
  Keyring() = default;
  [[nodiscard]] virtual Result<KeyringLookup> lookup_impl(const std::string& folder, KeyringCall& call) = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> unlock_and_lookup_impl(const std::string& folder,
                                                                                  KeyringCall& call) = 0;
  [[nodiscard]] virtual Result<void> store_impl(const std::string& folder, const std::string& token,
                                                KeyringCall& call) = 0;
  [[nodiscard]] virtual Result<void> clear_impl(const std::string& folder, KeyringCall& call) = 0;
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
  // No token yet, but the keyring holds one behind its lock, or did not
  // answer in time and may hold one: the computer may well be paired, and
  // read_unlocking, which waits, gets the token.
  bool locked = false;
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
  // `keyring` none: the file alone. `clock` times the patience.
  explicit TokenStore(std::filesystem::path data_dir, Keyring* keyring = system_keyring(),
                      Clock& clock = system_clock());

  // The token, trimmed of white space at both ends; none when there is no
  // usable one (missing, unreadable, not UTF-8, only white space: such a
  // file stays). Keyring first. A token in the file is moved into the
  // keyring when it can take it (the file then goes), also when the keyring
  // holds an older one: every write to the keyring removes the file, so a
  // file beside a keyring entry was written later, while the keyring could
  // not take it. The file is opened without following a symbolic link. An
  // entry behind a locked keyring, or a keyring that does not answer in
  // time, gives no token and `locked`.
  [[nodiscard]] TokenRead read();

  // The token of an entry that read() found locked: unlocks the keyring,
  // which may show its prompt, and waits for as long as the person takes or
  // until `call` is cancelled. For a thread that may wait that long, never
  // the main thread. A file written meanwhile (a pairing) wins, as in read().
  [[nodiscard]] TokenRead read_unlocking(KeyringCall& call);

  // Keeps `token` exactly as given: in the keyring when it takes it without
  // asking and within kKeyringPatience (a file left from earlier then goes),
  // else in the file. The file is written to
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
  Clock& clock_;
};

}  // namespace tessaro
