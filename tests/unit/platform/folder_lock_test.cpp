/*
 * Checks a lock file that one holder at a time can take. try_take has three outcomes: a lock, an
 * empty optional when someone else holds it, and an error when the file cannot be used.
 */
#include "platform/folder_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

TEST(FolderLock, OneHolderAtATimeAndTheNextOnceItIsGone) {
  test::Sandbox box;
  const fs::path file = box.path() / "instance.lock";
  // Declared outside the block so that the lock outlives the result it is moved from.
  std::optional<FolderLock> first;
  {
    auto taken = FolderLock::try_take(file);
    ASSERT_TRUE(taken.ok()) << taken.error().detail;
    ASSERT_TRUE(taken->has_value());
    first = std::move(*taken);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another open of the same file, as a second program would make it.
  auto second = FolderLock::try_take(file);
  ASSERT_TRUE(second.ok()) << second.error().detail;
  // A lock held elsewhere is a normal answer, not an error.
  EXPECT_FALSE(second->has_value());

  // Destroying the holder releases the lock.
  first.reset();
  auto third = FolderLock::try_take(file);
  ASSERT_TRUE(third.ok()) << third.error().detail;
  EXPECT_TRUE(third->has_value());
}

TEST(FolderLock, ALinkInItsPlaceIsNotFollowed) {
  test::Sandbox box;
  const fs::path elsewhere = box.file("elsewhere", "x");
  fs::create_symlink(elsewhere, box.path() / "instance.lock");
  auto taken = FolderLock::try_take(box.path() / "instance.lock");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().detail.find("instance.lock"), std::string::npos) << taken.error().detail;
}

}  // namespace
}  // namespace tessaro
