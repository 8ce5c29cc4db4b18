#include "platform/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/fd_io.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";

// The temporary file: removed when it goes, unless it was renamed into
// place. Also removes what an attempt found under the name and could not
// open (a planted link), so the next attempt starts clean.
class TempPath {
 public:
  explicit TempPath(fs::path path) : path_(std::move(path)) {}
  ~TempPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

[[nodiscard]] Error step_error(std::string_view step, const fs::path& path, int err) {
  return Error::io(fmt::format("{} {}: {}", step, path.filename().string(), std::generic_category().message(err)));
}

// The token as the rules want it: UTF-8, trimmed, not empty.
[[nodiscard]] std::optional<std::string> usable_token(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Runs `ask` on a thread of its own and waits for it at most
// kKeyringPatience on `clock`. A call that takes longer is cancelled and its
// thread joined: the backend returns soon after the cancel, so no caller
// (the pairing, a reset) waits on a prompt or a hung service.
template <class T, class Ask>
[[nodiscard]] Result<T> ask_patiently(Clock& clock, const Keyring& keyring, Ask ask) {
  struct Answer {
    std::mutex m;  // protects result
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  Answer answer;
  KeyringCall call;
  std::thread asking([&answer, &call, &ask] {
    Result<T> r = ask(call);
    // Notified under the lock: the waiter's condition variable is still there.
    const std::lock_guard lock(answer.m);
    answer.result.emplace(std::move(r));
    answer.cv.notify_all();
  });
  bool answered = false;
  {
    std::unique_lock lock(answer.m);
    answered = clock.wait_for(lock, answer.cv, kKeyringPatience, [&answer] { return answer.result.has_value(); });
  }
  if (!answered) call.cancel();
  asking.join();
  if (!answered) {
    return Error{ErrorKind::Timeout,
                 {},
                 fmt::format("the {} did not answer within {} ms", keyring.name(), kKeyringPatience.count())};
  }
  return std::move(*answer.result);
}

struct SystemKeyringSlot {
  std::mutex m;
  bool replaced = false;
  Keyring* replacement = nullptr;
};

SystemKeyringSlot& system_keyring_slot() {
  static SystemKeyringSlot slot;
  return slot;
}

}  // namespace

// ---- KeyringCall ----

void KeyringCall::cancel() {
  const std::lock_guard lock(m_);
  if (cancelled_) return;
  cancelled_ = true;
  if (stop_) stop_();
}

bool KeyringCall::cancelled() const {
  const std::lock_guard lock(m_);
  return cancelled_;
}

void KeyringCall::on_cancel(std::function<void()> stop) {
  const std::lock_guard lock(m_);
  stop_ = std::move(stop);
  if (cancelled_ && stop_) stop_();
}

void KeyringCall::forget() {
  const std::lock_guard lock(m_);
  stop_ = nullptr;
}

// ---- Keyring ----

std::string Keyring::folder_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path p = fs::absolute(data_dir, ec);
  if (ec) p = data_dir;
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

Result<KeyringLookup> Keyring::lookup(const fs::path& data_dir, KeyringCall& call) {
  return lookup_impl(folder_key(data_dir), call);
}

Result<std::optional<std::string>> Keyring::unlock_and_lookup(const fs::path& data_dir, KeyringCall& call) {
  return unlock_and_lookup_impl(folder_key(data_dir), call);
}

Result<void> Keyring::store(const fs::path& data_dir, std::string_view token, KeyringCall& call) {
  // The keyring keeps text: a zero byte would cut the token short.
  if (token.empty() || !is_valid_utf8(token) || token.find('\0') != std::string_view::npos) {
    return Error{ErrorKind::Invalid, {}, "a token the keyring cannot keep as text"};
  }
  return store_impl(folder_key(data_dir), std::string(token), call);
}

Result<void> Keyring::clear(const fs::path& data_dir, KeyringCall& call) {
  return clear_impl(folder_key(data_dir), call);
}

Keyring* system_keyring() {
  auto& slot = system_keyring_slot();
  {
    std::lock_guard lock(slot.m);
    if (slot.replaced) return slot.replacement;
  }
  // Loaded once, on first use (not at start of every process: a PDF text
  // worker never gets here), and kept for the whole run.
  static const std::unique_ptr<Keyring> loaded = load_secret_service_keyring();
  return loaded.get();
}

void replace_system_keyring(Keyring* keyring) {
  auto& slot = system_keyring_slot();
  std::lock_guard lock(slot.m);
  slot.replaced = true;
  slot.replacement = keyring;
}

// ---- TokenStore ----

TokenStore::TokenStore(fs::path data_dir, Keyring* keyring, Clock& clock)
    : data_dir_(std::move(data_dir)), keyring_(keyring), clock_(clock) {}

TokenRead TokenStore::read() {
  std::optional<std::string> in_file = read_file();
  if (keyring_ == nullptr) {
    if (!in_file) return {};
    return {std::move(in_file), TokenPlace::File, false, "device token read from the file (no keyring)"};
  }

  auto found = ask_patiently<KeyringLookup>(clock_, *keyring_,
                                            [this](KeyringCall& call) { return keyring_->lookup(data_dir_, call); });
  if (!found) {
    const std::string& why = found.error().detail;
    if (!in_file && found.error().kind == ErrorKind::Timeout) {
      // A keyring that is there but slow may well hold the token: not known
      // yet is not none.
      return {std::nullopt, std::nullopt, true,
              fmt::format("device token waits for the {}: {}", keyring_->name(), why)};
    }
    if (!in_file) {
      return {std::nullopt, std::nullopt, false,
              fmt::format("no device token ({} not available: {})", keyring_->name(), why)};
    }
    return {std::move(in_file), TokenPlace::File, false,
            fmt::format("device token read from the file ({} not available: {})", keyring_->name(), why)};
  }

  if (in_file) {
    // Also over an entry the keyring holds: the file is the newer of the two.
    auto moved = ask_patiently<void>(
        clock_, *keyring_, [this, &in_file](KeyringCall& call) { return keyring_->store(data_dir_, *in_file, call); });
    if (!moved) {
      return {std::move(in_file), TokenPlace::File, false,
              fmt::format("device token read from the file, not moved into the {}: {}", keyring_->name(),
                          moved.error().detail)};
    }
    if (!remove_file()) {
      return {std::move(in_file), TokenPlace::File, false,
              fmt::format("device token copied into the {}; the file could not be removed", keyring_->name())};
    }
    return {std::move(in_file), TokenPlace::File, false,
            fmt::format("device token moved from the file into the {}", keyring_->name())};
  }

  if (found->locked) {
    return {std::nullopt, std::nullopt, true,
            fmt::format("device token waits for the {} to be unlocked", keyring_->name())};
  }
  if (!found->token) return {};
  auto token = usable_token(*found->token);
  if (!token) return {};
  return {std::move(token), TokenPlace::Keyring, false, fmt::format("device token read from the {}", keyring_->name())};
}

TokenRead TokenStore::read_unlocking(KeyringCall& call) {
  // A file written while the keyring was locked (a pairing) is the newer.
  if (read_file()) return read();
  if (keyring_ == nullptr) return {};
  auto found = keyring_->unlock_and_lookup(data_dir_, call);
  if (!found) {
    // Still locked: the token is there all the same, only not readable.
    return {std::nullopt, std::nullopt, true,
            fmt::format("device token not read, the {} stayed locked: {}", keyring_->name(), found.error().detail)};
  }
  if (!found.value()) return {};
  auto token = usable_token(*found.value());
  if (!token) return {};
  return {std::move(token), TokenPlace::Keyring, false,
          fmt::format("device token read from the {} once it was unlocked", keyring_->name())};
}

Result<TokenWrite> TokenStore::write(std::string_view token) {
  std::string keyring_trouble = "no keyring";
  if (keyring_ != nullptr) {
    auto stored = ask_patiently<void>(
        clock_, *keyring_, [this, token](KeyringCall& call) { return keyring_->store(data_dir_, token, call); });
    if (stored) {
      if (!remove_file()) {
        return TokenWrite{
            TokenPlace::Keyring,
            fmt::format("device token stored in the {}; an older file could not be removed", keyring_->name())};
      }
      return TokenWrite{TokenPlace::Keyring, fmt::format("device token stored in the {}", keyring_->name())};
    }
    keyring_trouble = fmt::format("{} not available: {}", keyring_->name(), stored.error().detail);
  }
  // An entry the keyring could not be asked to drop now stays behind; read()
  // takes the newer file over it.
  auto written = write_file(token);
  if (!written) return written.take_error();
  return TokenWrite{TokenPlace::File, fmt::format("device token stored in the file ({})", keyring_trouble)};
}

void TokenStore::remove() {
  if (keyring_ != nullptr) {
    (void)ask_patiently<void>(clock_, *keyring_,
                              [this](KeyringCall& call) { return keyring_->clear(data_dir_, call); });
  }
  (void)remove_file();
}

std::optional<std::string> TokenStore::read_file() const {
  // O_NOFOLLOW: a link under the token's name is not ours to read.
  // O_NONBLOCK: a FIFO under it must not hang the start.
  const UniqueFd fd(::open(file_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  if (read_up_to(fd.get(), UINT64_MAX, bytes) != 0) return std::nullopt;
  return usable_token(bytes);
}

Result<void> TokenStore::write_file(std::string_view token) const {
  const fs::path target = file_path();
  TempPath tmp(data_dir_ / (std::string(kDeviceTokenFile) + std::string(kTempSuffix)));

  // O_NOFOLLOW: a link planted under the temporary name must not send the
  // token elsewhere. The creation mode is filtered by the umask and does
  // not apply to a file that already exists, so fchmod sets it for sure.
  UniqueFd fd(::open(tmp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return step_error("open", tmp.path(), errno);
  if (::fchmod(fd.get(), 0600) != 0) return step_error("fchmod", tmp.path(), errno);

  if (const int err = write_all(fd.get(), token); err != 0) return step_error("write", tmp.path(), err);
  if (const int err = sync_fd(fd.get()); err != 0) return step_error("fsync", tmp.path(), err);
  if (!fd.close_now()) return step_error("close", tmp.path(), errno);
  // Replaces an older file, or a link under the token's name, in one step;
  // the link's target is never touched.
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return step_error("rename", tmp.path(), errno);
  tmp.keep();

  // Without it a power loss right after the rename can bring back the old
  // file. The token is in place either way, so a folder that cannot be
  // synchronised is not a failure.
  (void)sync_folder(data_dir_);
  return Ok{};
}

bool TokenStore::remove_file() const {
  std::error_code ec;
  std::filesystem::remove(file_path(), ec);
  return !ec;
}

}  // namespace tessaro
