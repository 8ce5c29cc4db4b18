// The single-instance guard: one running program per user. A later launch
// never becomes a second program; it hands its arguments to the running one
// and ends (exit status 0).
//
//   auto claim = SingleInstance::acquire(build::APP_ID, on_second_instance, options);
//   if (claim && !claim->is_first()) {
//     if (auto handed = SingleInstance::hand_over(build::APP_ID, args, options); !handed) { /* say so, exit 1 */ }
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
// hand would otherwise hand us arguments of another user. Without a runtime
// folder it lies in the shared temporary folder, where another user may
// have made it first: there a folder that is not ours alone is refused.
//
// The guard serves up to HandOverLimits::max_open connections at once, each
// with a deadline of its own, so a process that connects and sends nothing
// holds up nobody; a connection beyond the cap is closed at once.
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

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {

inline constexpr std::size_t kHandOverMaxArguments = 1'000;
inline constexpr std::size_t kHandOverMaxBytes = 1'048'576;  // the whole message
inline constexpr std::size_t kHandOverMaxOpen = 16;          // connections served at once
// From the connection to the end of its message.
inline constexpr Millis kHandOverDeadline{2'000};
// Bad connections are reported once per burst of this length.
inline constexpr Millis kBadConnectionBurst{30'000};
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
  std::size_t max_open = kHandOverMaxOpen;
  Millis deadline = kHandOverDeadline;
};

// Serving thread: the second launch's arguments and working directory. The
// receiver posts them to the main thread at once; it must not block, throw,
// or destroy the guard.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  // Where the lock and the socket live; empty: runtime_dir(), and
  // `shared_folder` set when that is the fallback in the temporary folder.
  std::filesystem::path folder;
  // The folder lies in a folder every user may write to. It is made 0700
  // when missing, and refused (never mended) when it is a symbolic link,
  // belongs to another user or is open to others: whoever made it first
  // could take our hand-overs or hand us theirs.
  bool shared_folder = false;
  // The user whose folder and peers count as ours; none: geteuid(). Tests
  // name another uid to see a folder of ours as another user's.
  std::optional<uid_t> own_uid;
  HandOverLimits limits;
  // Serving thread: a hand-over was refused or dropped, or serving hit a
  // system limit. The line names the reason (and a refused peer's uid), never
  // the arguments; refusals come once per burst (BadConnectionLog). The
  // program logs it at WARN, target "pelora_tessaro_lib::core". Must be
  // quick and must not throw.
  std::function<void(const std::string& line)> warn;
};

// The bad connections of the instance socket as lines for the log: the
// first of a burst at once, the others within `burst` of it counted and
// summed up in one line when the burst is over. A flood of bad connections
// so gives two lines per burst, not one each. Pure; the serving thread
// drives it.
class BadConnectionLog {
 public:
  explicit BadConnectionLog(Millis burst = kBadConnectionBurst) : burst_(burst) {}

  // A bad connection at `now` and why: the lines to report now (the summary
  // of a burst that is over, then this one when it opens a burst).
  [[nodiscard]] std::vector<std::string> note(Instant now, std::string reason);
  // The summary of a burst that is over at `now`, once.
  [[nodiscard]] std::vector<std::string> step(Instant now);
  // The summary of the burst still open, once: the guard stops.
  [[nodiscard]] std::vector<std::string> flush();
  // When step() has a summary to give; none while no burst is open.
  [[nodiscard]] std::optional<Instant> next_wake_at() const;

 private:
  Millis burst_;
  std::optional<Instant> started_;  // the open burst's first connection
  std::size_t counted_ = 0;         // the others of the open burst
  std::string last_reason_;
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

  struct Connection;
  enum class Progress { More, Done };

  void serve();
  // A connection just accepted: kept in `open`, or refused and reported.
  void admit(UniqueFd fd, std::vector<Connection>& open, Instant now);
  // Reads what arrived; at the end of the message hands it over and
  // answers. Done when the connection is finished with, either way.
  [[nodiscard]] Progress read_some(Connection& c, Instant now);
  // Reads the open connections that have something to read, without waiting.
  void read_finished(std::vector<Connection>& open, Instant now);
  void bad(Instant now, std::string reason);
  void warn(const std::string& line) const;

  const std::string app_id_;
  const SecondInstanceHandler handler_;
  const SingleInstanceOptions options_;
  const std::filesystem::path socket_path_;
  std::unique_ptr<Fds> fds_;  // lock, listening socket, stop event
  BadConnectionLog bad_log_;  // the serving thread's alone
  std::thread thread_;        // started last, joined first
};

}  // namespace tessaro
