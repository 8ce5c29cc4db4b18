/*
 * Tests the claim to be the one running instance over real Unix sockets in a sandbox: the first
 * launch holds a lock and listens, later ones lose the claim and hand their arguments over. The
 * fixture's callbacks record what the guard receives and warns about, under one mutex because the
 * guard serves on its own thread; tests read the records once the sender has its answer or sees
 * its connection closed. send_raw() and connect_silently() play misbehaving peers and so go around
 * the checks in hand_over(). The other tests call the burst log, the uid check, the message codec
 * and the argument resolver directly.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/file_modes.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// Claiming, handing over and encoding must agree on this id: a message that carries another one is
// refused as not meant for this program.
constexpr std::string_view kAppId = "de.pelora.tessaro";

// Runs the test body in another working directory and goes back after.
class ScopedCwd {
 public:
  // The old folder is read first, as members are initialised before the body runs. The working
  // directory belongs to the whole process, so a guard's thread sees the change as well.
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A first launch in a sandbox folder that records what it is handed (on its
// serving thread) and what it warns about.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // The thread id is kept to show that the handler did not run on the test's own thread.
  struct Received {
    std::vector<std::string> args;
    std::string cwd;
    std::thread::id thread;
  };

  // The callback captures the fixture, so a guard made from these options must end before it does;
  // the tests hold guards in local variables for that. Second launches use the same options, which
  // is how both sides agree on the folder.
  SingleInstanceOptions options(HandOverLimits limits = {}) {
    SingleInstanceOptions o;
    o.folder = folder;
    o.limits = limits;
    o.warn = [this](const std::string& line) {
      std::lock_guard g(m_);
      warnings_.push_back(line);
    };
    return o;
  }

  std::unique_ptr<SingleInstance> first(HandOverLimits limits = {}) { return first_with(options(limits)); }

  // Claims the instance and expects to win. A failed claim is reported with EXPECT, because ASSERT
  // cannot be used in a function that returns a value; the caller then gets nullptr and must check
  // it before use.
  std::unique_ptr<SingleInstance> first_with(SingleInstanceOptions o) {
    auto claim = SingleInstance::acquire(
        kAppId,
        [this](std::vector<std::string> args, std::string cwd) {
          std::lock_guard g(m_);
          received_.push_back({std::move(args), std::move(cwd), std::this_thread::get_id()});
        },
        std::move(o));
    EXPECT_TRUE(claim) << claim.error().detail;
    if (!claim) return nullptr;
    EXPECT_TRUE(claim->is_first());
    // Ownership moves to the caller: the guard serves until that pointer is reset or goes out of
    // scope.
    return std::move(claim->guard);
  }

  // Stable once the sender has its answer: the guard answers after the
  // handler returned, and warns before it closes a refused connection.
  std::vector<Received> received() {
    // Hands out a copy made under the lock, so a test can go through it while the guard keeps
    // recording.
    std::lock_guard g(m_);
    return received_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard g(m_);
    return warnings_;
  }

  Sandbox sandbox;
  // Relies on sandbox being declared above, since members are initialised in that order. The
  // folder is only named here, not created, so a claim starts without one unless the test makes
  // it.
  fs::path folder = sandbox.path() / "run" / "de.pelora.tessaro";

 private:
  // Covers both lists below, which the guard's callbacks fill and the test reads.
  std::mutex m_;
  std::vector<Received> received_;
  std::vector<std::string> warnings_;
};

// Connects to `socket` and sends `bytes` as a second launch would; true when
// the guard answered that it took them.
bool send_raw(const fs::path& socket, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back from the copy, so the path always ends in a
  // NUL.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool took = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = bytes;
    // send() may take only part of the bytes, so the loop goes on with the rest. The guard may
    // close early when it refuses a message; MSG_NOSIGNAL turns that into an error return instead
    // of a SIGPIPE, which would end the whole test program.
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // The shutdown above tells the guard that the message is complete, while this side stays open
    // for the answer. One byte means taken; 0 for a close or -1 for a reset means refused.
    char answer = 0;
    took = ::recv(fd, &answer, 1, 0) == 1;
  }
  ::close(fd);
  return took;
}

// A process of the same user that connects and then sends nothing.
UniqueFd connect_silently(const fs::path& socket) {
  // The caller owns the connection. As long as it is held, the guard sees neither bytes nor an end
  // of input, so the place stays occupied.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Whether the guard has closed `fd` (an end of file waits to be read).
bool closed_by_guard(const UniqueFd& fd) {
  char byte = 0;
  // MSG_DONTWAIT lets a connection that is open but silent return -1 at once instead of blocking,
  // which leaves 0 for a real end of file.
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// Long enough that a test that waits for it fails instead.
constexpr Millis kNoDeadline{3'600'000};

TEST_F(SingleInstanceTest, SecondAcquireLosesAndItsHandOverReachesTheFirstWithAbsolutePaths) {
  auto guard = first();
  ASSERT_TRUE(guard);

  // Losing is not a failure: the result holds a value, and only is_first() tells the two outcomes
  // apart. The handler given here must never run, as the first launch does the serving.
  auto second = SingleInstance::acquire(
      kAppId, [](auto, auto) { ADD_FAILURE() << "second launch served"; }, options());
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(second->is_first());

  // The folder holds one entry for each rule: a regular file, a folder whose name ends in .pdf,
  // and a file named like the value that follows --pair. The name fehlt.pdf is left out on
  // purpose.
  const fs::path work = sandbox.path() / "work";
  fs::create_directories(work / "folder.pdf");
  (void)sandbox.file("work/Reise.PDF", "%PDF-1.4");
  (void)sandbox.file("work/K7PX-M3QD", "");
  {
    // Relative names are resolved on the sender's side, so the change of folder has to cover the
    // call to hand_over. It may end right after, since the message already carries absolute paths
    // and the sender's folder.
    ScopedCwd cwd(work);
    const std::vector<std::string> args = {"pelora-tessaro", "Reise.PDF",     "fehlt.pdf",
                                           "folder.pdf",     "--autostart",   "--pair",
                                           "K7PX-M3QD",      "/abs/Plan.pdf", "pelora-tessaro://trip/AB12"};
    auto handed = SingleInstance::hand_over(kAppId, args, options());
    ASSERT_TRUE(handed) << handed.error().detail;
  }

  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  // Only Reise.PDF becomes absolute. K7PX-M3QD stays as typed although such a file exists, because
  // it is the value of --pair; a missing file, a folder, an absolute path and a link with a scheme
  // stay as well.
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"pelora-tessaro", (work / "Reise.PDF").string(), "fehlt.pdf",
                                                   "folder.pdf", "--autostart", "--pair", "K7PX-M3QD", "/abs/Plan.pdf",
                                                   "pelora-tessaro://trip/AB12"}));
  EXPECT_EQ(got[0].cwd, work.string());
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SingleInstanceTest, FolderIsPrivateAndHoldsLockAndSocket) {
  auto guard = first();
  ASSERT_TRUE(guard);
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(guard->socket_path(), folder / "instance.sock");
  EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
  EXPECT_TRUE(fs::is_regular_file(folder / "instance.lock"));
}

// A folder of our own that is too open is narrowed and then used. With shared_folder set, the same
// mode 0755 is a reason to refuse.
TEST_F(SingleInstanceTest, LooseFolderIsMadePrivate) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto guard = first();
  ASSERT_TRUE(guard);
  EXPECT_EQ(test::mode_of(folder), 0700u);
}

// The link stands exactly where the folder is expected. No lock file may turn up in its target, so
// the refusal has to come before anything is opened or created through the link.
TEST_F(SingleInstanceTest, FolderThatIsALinkIsRefused) {
  fs::create_directories(sandbox.path() / "elsewhere");
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(sandbox.path() / "elsewhere", folder);
  auto claim = SingleInstance::acquire(
      kAppId, [](auto, auto) {}, options());
  EXPECT_FALSE(claim);
  EXPECT_FALSE(fs::exists(sandbox.path() / "elsewhere" / "instance.lock"));
}

// Closing a bound socket leaves its file behind, as a killed program would. Binding to that path
// again fails while the file exists, so acquire() has to clear it first. The hand-over at the end
// shows that the new socket is really served.
TEST_F(SingleInstanceTest, StaleSocketWithoutLiveOwnerIsTakenOver) {
  fs::create_directories(folder);
  {
    // A socket file whose program has ended: bound once, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(folder / "instance.sock"));

  auto guard = first();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(SingleInstance::hand_over(kAppId, {"pelora-tessaro"}, options()));
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, DroppedGuardRemovesItsSocketAndFreesTheLock) {
  // The guard is created and destroyed within this line. That the next claim wins shows that the
  // lock was released and not merely the socket file removed.
  first().reset();
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));

  auto again = first();
  ASSERT_TRUE(again);
  EXPECT_TRUE(SingleInstance::hand_over(kAppId, {"pelora-tessaro"}, options()));
}

TEST_F(SingleInstanceTest, MessagesOverTheLimitsOrMalformedAreDropped) {
  // Small limits keep the test messages short; the deadline and the number of open connections
  // stay at their defaults.
  const HandOverLimits limits{.max_arguments = 3, .max_bytes = 200};
  struct Case {
    const char* name;
    std::string bytes;
    const char* warning_part;
  };
  // The second row's argument fills the 200 bytes by itself, so the other fields push the message
  // over the limit. The third is cut after 30 bytes, before its end, and the last is well formed
  // but carries another id.
  const Case cases[] = {
      {"four arguments", encode_hand_over(kAppId, {{"a", "b", "c", "d"}, "/"}), "4 arguments, more than 3"},
      {"over 200 bytes", encode_hand_over(kAppId, {{std::string(200, 'x')}, "/"}), "more than 200"},
      {"cut short", encode_hand_over(kAppId, {{"a", "b"}, "/"}).substr(0, 30), "cut short"},
      {"another program", encode_hand_over("org.example.other", {{"a"}, "/"}), "not a hand-over of this program"},
  };
  for (const auto& c : cases) {
    // A guard of its own: each is then the first of its burst and told at once.
    auto guard = first(limits);
    // It ends with each pass and frees the lock, without which the next row's claim would lose.
    ASSERT_TRUE(guard);
    EXPECT_FALSE(send_raw(guard->socket_path(), c.bytes)) << c.name;
    // Warnings pile up over the rows, so it is the last one that belongs to this case.
    const auto w = warnings();
    ASSERT_FALSE(w.empty()) << c.name;
    EXPECT_NE(w.back().find(c.warning_part), std::string::npos) << c.name << ": " << w.back();
    // Within the limits the same guard goes on taking hand-overs.
    EXPECT_TRUE(send_raw(guard->socket_path(), encode_hand_over(kAppId, {{"a", "b", "c"}, "/"}))) << c.name;
  }
  // One good message per row got through, and none of the refused ones reached the handler.
  EXPECT_EQ(received().size(), std::size(cases));
}

TEST_F(SingleInstanceTest, StalledConnectionDoesNotDelayAGoodHandOver) {
  auto guard = first(HandOverLimits{.deadline = kNoDeadline});
  ASSERT_TRUE(guard);
  // Connects before the good sender does and stays open to the end, so the guard has to serve the
  // later one past it.
  const UniqueFd stalled = connect_silently(guard->socket_path());

  // Served one after the other, this would wait for the stalled one's hour
  // and fail on the sender's own timeout.
  auto handed = SingleInstance::hand_over(kAppId, {"pelora-tessaro", "--autostart"}, options());
  ASSERT_TRUE(handed) << handed.error().detail;
  ASSERT_EQ(received().size(), 1u);
  // The silent connection was passed by, not thrown out to make room: it is still open and no
  // warning was written.
  EXPECT_FALSE(closed_by_guard(stalled));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SingleInstanceTest, ConnectionPastItsDeadlineIsDropped) {
  auto guard = first(HandOverLimits{.deadline = Millis{1}});
  ASSERT_TRUE(guard);
  const UniqueFd stalled = connect_silently(guard->socket_path());
  // An end of file also counts as readable, so poll() wakes when the guard closes the connection.
  // The ten seconds only bound a failing run.
  pollfd p{stalled.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);  // the guard closes it
  EXPECT_TRUE(closed_by_guard(stalled));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("not complete within 1 ms"), std::string::npos) << w[0];
}

TEST_F(SingleInstanceTest, ConnectionsBeyondTheCapAreClosedAtOnceUntilAPlaceIsFree) {
  // With no deadline in reach, a place can only come free when the test closes a connection
  // itself.
  auto guard = first(HandOverLimits{.max_open = 2, .deadline = kNoDeadline});
  ASSERT_TRUE(guard);
  const fs::path socket = guard->socket_path();
  std::vector<UniqueFd> stalled;
  stalled.push_back(connect_silently(socket));
  stalled.push_back(connect_silently(socket));

  // Taken in the order they came, so the two hold both places.
  auto refused = SingleInstance::hand_over(kAppId, {"pelora-tessaro"}, options());
  ASSERT_FALSE(refused);  // closed unread: a reset, or no answer
  EXPECT_TRUE(received().empty());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("2 hand-overs open already"), std::string::npos) << w[0];
  EXPECT_FALSE(closed_by_guard(stalled[0]));

  // Closing our end lets the guard see the end of input. The hand-over follows straight away, so
  // the guard has to give that place back before it counts the new connection against the cap.
  stalled.front().reset();  // a place comes free
  auto handed = SingleInstance::hand_over(kAppId, {"pelora-tessaro"}, options());
  ASSERT_TRUE(handed) << handed.error().detail;
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, BadConnectionsOfABurstAreToldOnceAndSummedUpAtTheEnd) {
  auto guard = first();
  ASSERT_TRUE(guard);
  constexpr int kBad = 20;
  // send_raw() waits for the guard to close before it returns, so all twenty are refused one after
  // another and counted by the time the warnings are read.
  for (int i = 0; i < kBad; ++i) EXPECT_FALSE(send_raw(guard->socket_path(), "junk")) << i;
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("cut short"), std::string::npos) << w[0];

  // The burst is still open when the guard stops: its count is not lost.
  guard.reset();
  w = warnings();
  ASSERT_EQ(w.size(), 2u);
  // Twenty refusals less the one told at once leave 19. The summary keeps only the text of the
  // last one.
  EXPECT_NE(w[1].find("19 more second launches refused or dropped within 30 s; the last: second launch's arguments"),
            std::string::npos)
      << w[1];
}

// Times are passed in, so the test never waits. note() returns the lines to write at once, step()
// the summary when the window is over, and flush() the summary at any time. The window runs from
// the first entry and is not prolonged: opened at t0, it ends at t0 + 30,000 although c arrives at
// t0 + 29,999.
TEST(BadConnectionLog, FirstOfABurstAtOnceTheRestSummedUpWhenItEnds) {
  BadConnectionLog log(Millis{30'000});
  const Instant t0{Millis{1'000'000}};
  using Lines = std::vector<std::string>;
  // With no burst open there is nothing to wake up for.
  EXPECT_FALSE(log.next_wake_at());
  EXPECT_EQ(log.note(t0, "a"), Lines{"a"});
  EXPECT_EQ(log.next_wake_at(), t0 + Millis{30'000});
  EXPECT_EQ(log.note(t0 + Millis{1}, "b"), Lines{});
  EXPECT_EQ(log.note(t0 + Millis{29'999}, "c"), Lines{});
  // One millisecond before the window ends nothing is due. The summary that follows counts b and c
  // but not a, which was already told: 2 more.
  EXPECT_EQ(log.step(t0 + Millis{29'999}), Lines{});
  EXPECT_EQ(log.step(t0 + Millis{30'000}), Lines{"2 more second launches refused or dropped within 30 s; the last: c"});
  EXPECT_EQ(log.step(t0 + Millis{30'001}), Lines{});  // once
  EXPECT_FALSE(log.next_wake_at());

  // A burst of one needs no summary; the next one opens a burst again.
  EXPECT_EQ(log.note(t0 + Millis{40'000}, "d"), Lines{"d"});
  EXPECT_EQ(log.step(t0 + Millis{70'000}), Lines{});
  EXPECT_EQ(log.note(t0 + Millis{70'001}, "e"), Lines{"e"});

  // A burst over but not stepped: its summary comes before the new first.
  EXPECT_EQ(log.note(t0 + Millis{70'002}, "f"), Lines{});
  // The burst that e opened at t0 + 70,001 ended at t0 + 100,001, so g lies beyond it. One call
  // therefore returns two lines: the summary with f as its only extra entry, then g as the first
  // of a new burst.
  EXPECT_EQ(log.note(t0 + Millis{200'000}, "g"),
            (Lines{"1 more second launches refused or dropped within 30 s; the last: f", "g"}));
  EXPECT_EQ(log.note(t0 + Millis{200'001}, "h"), Lines{});
  // Closes the burst without asking for the time. Only h is counted, since g was written when it
  // came, and a second flush finds nothing left.
  EXPECT_EQ(log.flush(), Lines{"1 more second launches refused or dropped within 30 s; the last: h"});
  EXPECT_EQ(log.flush(), Lines{});
}

// The fallback folder in the shared temporary folder, when there is no
// runtime folder: another user may have made it first.
TEST_F(SingleInstanceTest, SharedFolderIsMadePrivateWhenMissing) {
  auto o = options();
  o.shared_folder = true;
  // The options are passed as a copy because the second launch below needs the same ones: with
  // shared_folder set, hand_over() judges the folder too.
  auto guard = first_with(o);
  ASSERT_TRUE(guard);
  EXPECT_EQ(test::mode_of(folder), 0700u);
  auto handed = SingleInstance::hand_over(kAppId, {"pelora-tessaro"}, o);
  ASSERT_TRUE(handed) << handed.error().detail;
  EXPECT_EQ(received().size(), 1u);
}

// A shared folder that fails the check must be left as it was found. Each row builds one bad
// folder, then both a claim and a hand-over have to fail with the same reason, the mode must be
// unchanged and no lock file may appear.
TEST_F(SingleInstanceTest, SharedFolderThatIsNotOursAloneIsRefusedNotMended) {
  struct Case {
    const char* name;
    // Builds the folder at the given path and may also alter the options, as the row for another
    // user's folder does with own_uid.
    std::function<void(const fs::path& folder, SingleInstanceOptions&)> make;
    const char* detail_part;
  };
  const fs::path elsewhere = sandbox.path() / "elsewhere";
  const Case cases[] = {
      {"a symbolic link",
       [&](const fs::path& f, SingleInstanceOptions&) {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, f);
       },
       "is a symbolic link"},
      {"another user's",
       [](const fs::path& f, SingleInstanceOptions& o) {
         fs::create_directories(f);
         ::chmod(f.c_str(), 0700);
         o.own_uid = ::geteuid() + 1;  // the folder is ours, so we are someone else
       },
       "not to us"},
      {"open to others",
       [](const fs::path& f, SingleInstanceOptions&) {
         fs::create_directories(f);
         ::chmod(f.c_str(), 0755);
       },
       "open to other users (mode 0755)"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the row before left behind. Removing a symbolic link does not touch its target,
    // so the target folder needs a call of its own.
    fs::remove_all(folder, ec);
    fs::remove_all(elsewhere, ec);
    fs::create_directories(folder.parent_path());
    auto o = options();
    o.shared_folder = true;
    c.make(folder, o);
    // Taken after the row has built its folder, so the comparison below shows whether the code
    // under test changed the mode.
    const mode_t before = test::mode_of(folder);

    auto claim = SingleInstance::acquire(
        kAppId, [](auto, auto) {}, o);
    ASSERT_FALSE(claim) << c.name;
    EXPECT_NE(claim.error().detail.find(c.detail_part), std::string::npos) << c.name << ": " << claim.error().detail;
    // A later launch does not send its arguments there either.
    auto handed = SingleInstance::hand_over(kAppId, {"pelora-tessaro", "Geheim.pdf"}, o);
    ASSERT_FALSE(handed) << c.name;
    EXPECT_NE(handed.error().detail.find(c.detail_part), std::string::npos) << c.name << ": " << handed.error().detail;

    EXPECT_EQ(test::mode_of(folder), before) << c.name;
    EXPECT_FALSE(fs::exists(folder / "instance.lock")) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "instance.lock")) << c.name;
  }
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheFallbackIsJudgedAsShared) {
  // Neither folder nor shared_folder is set in the options of this test. With XDG_RUNTIME_DIR
  // unset the choice falls on a folder in TMPDIR with the uid in its name, and that choice alone
  // must bring the strict check with it.
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv tmp("TMPDIR", sandbox.path().string());
  const fs::path fallback = sandbox.path() / fmt::format("de.pelora.tessaro-{}", ::getuid());
  fs::create_directories(fallback);
  ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);

  SingleInstanceOptions o;  // the folder of its own choice
  auto claim = SingleInstance::acquire(
      kAppId, [](auto, auto) {}, o);
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().detail.find("open to other users"), std::string::npos) << claim.error().detail;
  EXPECT_FALSE(fs::exists(fallback / "instance.lock"));

  // Removes only an empty folder, so this step also depends on the refused claim having left
  // nothing inside. The next claim then starts from a missing folder and creates it with mode
  // 0700.
  fs::remove(fallback);
  claim = SingleInstance::acquire(
      kAppId, [](auto, auto) {}, o);
  ASSERT_TRUE(claim) << claim.error().detail;
  ASSERT_TRUE(claim->is_first());
  EXPECT_EQ(claim->guard->socket_path(), fallback / "instance.sock");
  EXPECT_EQ(test::mode_of(fallback), 0700u);
}

TEST_F(SingleInstanceTest, HandOverRefusesArgumentsOverTheLimitsBeforeSending) {
  auto guard = first();
  ASSERT_TRUE(guard);
  // One argument more than the 1,000 allowed. The second attempt has a single argument as long as
  // the whole message may be, so the fields around it take it over. Had either been sent and
  // refused by the guard, a warning would have been recorded.
  auto too_many = SingleInstance::hand_over(kAppId, std::vector<std::string>(1'001, "x"), options());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, ErrorKind::Invalid);
  auto too_long = SingleInstance::hand_over(kAppId, {std::string(kHandOverMaxBytes, 'x')}, options());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::Invalid);
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(warnings().empty());
}

// A second launch from a forked child: as ourselves, or dropped to another
// uid (root only). The child reports by its exit status whether the guard
// took its arguments.
TEST_F(SingleInstanceTest, PeerOfAnotherUidIsRefusedAndLoggedWithoutItsArguments) {
  struct Case {
    const char* name;
    bool other_uid;
    int exit_status;  // 0: taken, 1: refused, 2: could not connect
  };
  // Our own uid comes first, so that this row is checked even where the second one has to be
  // skipped.
  const Case cases[] = {{"own uid", false, 0}, {"another uid", true, 1}};
  auto guard = first();
  ASSERT_TRUE(guard);
  // The folder is private, so another user cannot even reach the socket;
  // open the way here to see that the credential check holds on its own.
  for (const fs::path& p : {sandbox.path(), folder.parent_path(), folder}) ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(guard->socket_path().c_str(), 0777), 0);

  for (const auto& c : cases) {
    // Skipping leaves the whole test, not just this row, so the checks after the loop run only as
    // root.
    if (c.other_uid && ::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
    // Message and address are prepared before the fork. The guard runs a second thread, and a lock
    // that thread held at the fork, such as the allocator's, would stay locked in the child for
    // good; so the child must not allocate.
    const std::string message = encode_hand_over(kAppId, {{"pelora-tessaro", "Geheim.pdf"}, "/"});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, guard->socket_path().c_str(), sizeof addr.sun_path - 1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group ids are dropped before the user id, because the right to change them goes with the
    // latter. Exit status 3 marks a failed drop and matches no row, so it cannot pass for a
    // refusal.
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      if (c.other_uid && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
      // A refused peer may be cut off while it is still sending: that is a
      // refusal too, as much as the missing answer.
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) _exit(1);
      ::shutdown(fd, SHUT_WR);
      char answer = 0;
      // _exit runs no destructors. The child holds a copy of the guard, and a normal end could
      // remove the socket file that the parent's guard still serves.
      _exit(::recv(fd, &answer, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.name;
  }

  const auto got = received();
  // The one entry stems from the row with our own uid; the refused peer left a warning and nothing
  // else. That warning names the uid but must not repeat the file name the peer sent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"pelora-tessaro", "Geheim.pdf"}));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("uid 65534 refused"), std::string::npos) << w[0];
  EXPECT_EQ(w[0].find("Geheim"), std::string::npos) << w[0];
}

TEST(PeerAllowed, Table) {
  struct Case {
    uid_t peer;
    uid_t own;
    bool allowed;
  };
  // Only equality counts, and root is no exception: uid 0 is refused by a guard of uid 1000, and
  // uid 1000 by a guard of root.
  const Case cases[] = {
      {1000, 1000, true}, {0, 0, true}, {0, 1000, false}, {1001, 1000, false}, {1000, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_allowed(c.peer, c.own), c.allowed) << c.peer << " " << c.own;
}

TEST(HandOverMessage, RoundTripAndRefusals) {
  // An empty argument and one with a NUL in the middle must survive, so the format cannot rely on
  // terminators. The length 3 given to the string keeps the byte behind the NUL.
  const HandOver full{{"pelora-tessaro", "", "Reise nach Köln.pdf", std::string("a\0b", 3)}, "/home/anna"};
  auto back = decode_hand_over(kAppId, encode_hand_over(kAppId, full));
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(back->args, full.args);
  EXPECT_EQ(back->cwd, full.cwd);

  // Exactly the allowed number of arguments still decodes; the first row of the table below has
  // one more and fails.
  const std::string at_limit = encode_hand_over(kAppId, {std::vector<std::string>(kHandOverMaxArguments, "x"), "/"});
  EXPECT_TRUE(decode_hand_over(kAppId, at_limit));

  std::string huge_length = encode_hand_over(kAppId, {{}, "/"});
  // A message without arguments ends in a four-byte count of zero. The count is overwritten with
  // 1, highest byte first, and a length of 4,294,967,295 follows with no bytes behind it. Decoding
  // has to notice that the argument is cut short instead of relying on the announced length.
  huge_length.replace(huge_length.size() - 4, 4, std::string("\x00\x00\x00\x01", 4));
  huge_length += std::string("\xFF\xFF\xFF\xFF", 4);  // an argument of 4 GiB announced, none sent

  struct Case {
    const char* name;
    std::string bytes;
    const char* detail_part;
  };
  const Case cases[] = {
      {"1,001 arguments", encode_hand_over(kAppId, {std::vector<std::string>(1'001, "x"), "/"}),
       "1001 arguments, more than 1000"},
      {"over 1 MiB", encode_hand_over(kAppId, {{std::string(kHandOverMaxBytes, 'x')}, "/"}), "more than 1048576"},
      {"empty", "", "cut short in the app id"},
      {"length beyond the bytes", huge_length, "cut short in argument 1 of 1"},
      {"bytes after the message", encode_hand_over(kAppId, {{"a"}, "/"}) + "x", "1 bytes after the message"},
      {"another app id", encode_hand_over("de.pelora.other", {{"a"}, "/"}), "not a hand-over of this program"},
  };
  // All refusals share the kind Invalid, so only the detail text tells which rule a message broke.
  for (const auto& c : cases) {
    auto r = decode_hand_over(kAppId, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.name;
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << c.name << ": " << r.error().detail;
  }
}

TEST(AbsoluteArguments, OnlyExistingRegularFilesAreResolved) {
  Sandbox sandbox;
  (void)sandbox.file("Reise.pdf", "%PDF");
  (void)sandbox.file("sub/Plan.pdf", "%PDF");
  (void)sandbox.file("ABCD-EFGH", "");
  // The name ends in .pdf but belongs to a folder, so it must stay as typed: the kind of entry
  // decides, not the extension.
  fs::create_directories(sandbox.path() / "Ordner.pdf");
  // A link to a regular file counts as one, yet the result is the path of Link.pdf itself and not
  // that of its target.
  fs::create_symlink(sandbox.path() / "Reise.pdf", sandbox.path() / "Link.pdf");
  const fs::path& cwd = sandbox.path();

  // ABCD-EFGH stands here twice. Right after --pair it is that option's value and stays, while the
  // second one is an ordinary argument and is resolved, as the file exists. The empty argument
  // also stays empty instead of turning into the folder's path.
  const std::vector<std::string> in = {"Reise.pdf", "sub/Plan.pdf",  "Link.pdf", "Ordner.pdf",
                                       "fehlt.pdf", "/etc/hostname", "",         "--pair",
                                       "ABCD-EFGH", "ABCD-EFGH"};
  const std::vector<std::string> out = {(cwd / "Reise.pdf").string(),
                                        (cwd / "sub/Plan.pdf").string(),
                                        (cwd / "Link.pdf").string(),
                                        "Ordner.pdf",
                                        "fehlt.pdf",
                                        "/etc/hostname",
                                        "",
                                        "--pair",
                                        "ABCD-EFGH",
                                        (cwd / "ABCD-EFGH").string()};
  // Compares whole lists, so the number and order of the arguments must be kept too.
  EXPECT_EQ(absolute_arguments(in, cwd), out);
}

}  // namespace
}  // namespace tessaro
