// The single-instance guard: one running program per user. A later launch
// never becomes a second program; it hands its arguments to the running one
// and ends (exit status 0).
//
//   auto claim = SingleInstance::acquire(build::APP_ID, on_second_instance, options);
//   if (claim && !claim->is_first()) {
//     if (auto handed = SingleInstance::hand_over(build::APP_ID, args, options); !handed) { /* log it */ }
//     return 0;  // never a second program
//   }
//   // keep claim->guard alive until the program ends
//
// The first launch holds an flock on "<folder>/instance.lock" for as long as
// it runs, so two first launches racing cannot both win; while holding it,
// it replaces whatever "<folder>/instance.sock" a dead predecessor left and
// listens there. The folder is $XDG_RUNTIME_DIR/<app id>, mode 0700, so only
// this user (and root) can reach the socket; the peer's uid is checked all
// the same (SO_PEERCRED), because a launch by root or a folder loosened by
// hand would otherwise hand us arguments of another user.
//
// The message, every number a 32-bit unsigned big-endian integer, every text
// its length followed by its bytes: the app id, the second launch's working
// directory, the count of arguments, each argument (the program path
// first). At most kHandOverMaxArguments arguments and kHandOverMaxBytes in
// all; anything else is dropped. The sender closes its writing side after
// the message; the guard answers one byte once the message has been handed
// to the callback, and closes without one when it dropped it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::size_t kHandOverMaxArguments = 1'000;
inline constexpr std::size_t kHandOverMaxBytes = 1'048'576;  // the whole message
inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

// What a second launch hands over.
struct HandOver {
  std::vector<std::string> args;  // the program path first
  std::string cwd;                // the second launch's working directory
};

struct HandOverLimits {
  std::size_t max_arguments = kHandOverMaxArguments;
  std::size_t max_bytes = kHandOverMaxBytes;
};

// Serving thread: the second launch's arguments and working directory. The
// receiver posts them to the main thread at once; it must not block, throw,
// or destroy the guard.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  // Where the lock and the socket live; empty: runtime_dir().
  std::filesystem::path folder;
  HandOverLimits limits;
  // Serving thread: a hand-over was refused or dropped, or serving hit a
  // system limit. The line names the reason (and a refused peer's uid), never
  // the arguments. The program logs it at WARN, target
  // "pelora_tessaro_lib::core". Must be quick and must not throw.
  std::function<void(const std::string& line)> warn;
};

// Only a peer of our own uid may hand arguments over; root is another user.
[[nodiscard]] bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// The message for `app_id` (see above). The caller keeps within the limits.
[[nodiscard]] std::string encode_hand_over(std::string_view app_id, const HandOver& hand_over);

// The message read back: Invalid when it is of another app id, cut short,
// followed by more bytes, or over `limits`; the detail says which.
[[nodiscard]] Result<HandOver> decode_hand_over(std::string_view app_id, std::string_view bytes,
                                                const HandOverLimits& limits = {});

// Every argument that names an existing regular file (symbolic links
// followed), relative to `cwd`, made absolute against `cwd`; the others as
// they are. The running program resolves relative paths against its own
// working directory, which is not the second launch's.
[[nodiscard]] std::vector<std::string> absolute_arguments(std::vector<std::string> args,
                                                          const std::filesystem::path& cwd);

class SingleInstance;

// What acquire() found.
struct InstanceClaim {
  // The first launch: the guard that holds the lock and serves hand-overs.
  // Empty in a later launch: another process holds the lock.
  std::unique_ptr<SingleInstance> guard;

  [[nodiscard]] bool is_first() const { return guard != nullptr; }
};

class SingleInstance {
 public:
  // Makes the folder (0700), takes the lock and, in the first launch,
  // listens and serves on a thread of its own, calling `on_second_instance`
  // there for every accepted hand-over. A later launch gets an empty claim.
  // Fails when the folder, the lock or the socket cannot be set up.
  [[nodiscard]] static Result<InstanceClaim> acquire(std::string_view app_id, SecondInstanceHandler on_second_instance,
                                                     SingleInstanceOptions options = {});

  // A later launch: sends `args` (made absolute against this process's
  // working directory) to the running program and waits until it took them
  // (a few seconds at most). Fails when no program answers or the arguments
  // are over the limits.
  [[nodiscard]] static Result<void> hand_over(std::string_view app_id, const std::vector<std::string>& args,
                                              const SingleInstanceOptions& options = {});

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops serving (a hand-over being read is dropped), joins the thread,
  // removes the socket while the lock is still held, then releases the lock.
  ~SingleInstance();

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct Fds;
  SingleInstance(std::string app_id, SecondInstanceHandler handler, SingleInstanceOptions options,
                 std::filesystem::path socket_path, std::unique_ptr<Fds> fds);

  void serve();
  void serve_connection(int fd);
  // The message's bytes, or none when it was dropped (already reported) or
  // the guard is stopping.
  [[nodiscard]] std::optional<std::string> read_message(int fd);
  void warn(const std::string& line) const;

  const std::string app_id_;
  const SecondInstanceHandler handler_;
  const SingleInstanceOptions options_;
  const std::filesystem::path socket_path_;
  std::unique_ptr<Fds> fds_;  // lock, listening socket, stop event
  std::thread thread_;        // started last, joined first
};

}  // namespace tessaro
