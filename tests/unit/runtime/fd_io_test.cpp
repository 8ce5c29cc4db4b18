/*
 * Runs the descriptor helpers against real files in a test sandbox. A result of 0 means success
 * and anything else is the errno of the failure, so the tests compare return values as well as the
 * bytes that arrive in the caller's string.
 */
#include "runtime/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/unique_fd.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

// A file of `text` opened for reading.
UniqueFd reader_of(const test::Sandbox& box, const std::string& text) {
  return UniqueFd(::open(box.file("in.txt", text).c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(FdIo, ReadUpToStopsAtTheEndOrAtItsLimitWhicheverComesFirst) {
  struct Case {
    std::uint64_t most;
    std::string expected;
  };
  const Case cases[] = {{0, ""}, {3, "abc"}, {10, "abcdefghij"}, {100, "abcdefghij"}};
  for (const auto& c : cases) {
    test::Sandbox box;
    const UniqueFd fd = reader_of(box, "abcdefghij");
    // The marker proves that reading appends to the string instead of replacing it: a limit of 3
    // gives ">abc".
    std::string out = ">";
    EXPECT_EQ(read_up_to(fd.get(), c.most, out), 0);
    EXPECT_EQ(out, ">" + c.expected) << c.most;
  }
}

TEST(FdIo, ALargeFileIsReadWholeAcrossManyReads) {
  test::Sandbox box;
  const std::string big(300'000, 'x');
  const UniqueFd fd = reader_of(box, big);
  std::string out;
  EXPECT_EQ(read_up_to(fd.get(), UINT64_MAX, out), 0);
  EXPECT_EQ(out, big);
}

TEST(FdIo, WriteAllWritesEveryByteAndFailuresReturnTheirErrno) {
  test::Sandbox box;
  const auto path = box.path() / "out.txt";
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(write_all(fd.get(), "hello"), 0);
    EXPECT_EQ(sync_fd(fd.get()), 0);
  }
  // A second descriptor starts at offset 0, and since it cannot write it also serves the EBADF
  // case below.
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string back;
  EXPECT_EQ(read_up_to(in.get(), 100, back), 0);
  EXPECT_EQ(back, "hello");

  EXPECT_EQ(write_all(in.get(), "x"), EBADF);  // opened for reading only
  EXPECT_EQ(sync_folder(box.path()), 0);
  EXPECT_EQ(sync_folder(box.path() / "missing"), ENOENT);
}

}  // namespace
}  // namespace tessaro
