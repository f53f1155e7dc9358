/*
 * Exercises the file lock, the size-limited read, the atomic replacement and directory creation on
 * real files. Each test makes its own TestHome and works on paths below its directory. Failures
 * are provoked through the file system itself, such as a directory where a file belongs, and
 * several are told apart by part of the error message.
 */
#include "platform/registry/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry/testing/registry_test_env.h"

namespace {

TEST(FileLock, SecondHolderWaitsBoundedAndGetsItAfterRelease) {
  TestHome home;
  const std::string lockFile = home.dir() + "/x.lock";
  std::optional<FileLock> first;
  {
    // The block ends the life of the emptied Result, which leaves first as the only holder;
    // first.reset() below is then what releases the lock.
    auto held = FileLock::Acquire(lockFile, std::chrono::milliseconds(1000));
    ASSERT_TRUE(held.ok()) << held.error().message;
    first.emplace(std::move(held).value());
  }
  // flock belongs to the open file, so a second acquisition in this process is refused too.
  auto second = FileLock::Acquire(lockFile, std::chrono::milliseconds(30));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("holds the lock"), std::string::npos) << second.error().message;
  first.reset();
  EXPECT_TRUE(FileLock::Acquire(lockFile, std::chrono::milliseconds(30)).ok());
}

TEST(FileLock, UnopenableLockFileIsAnError) {
  TestHome home;
  auto lock = FileLock::Acquire(home.dir() + "/missing-dir/x.lock", std::chrono::milliseconds(30));
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().message.find("cannot open lock file"), std::string::npos) << lock.error().message;
}

TEST(ReadWholeFile, MissingIsNoneAndLimitsAreErrors) {
  TestHome home;
  auto missing = ReadWholeFile(home.dir() + "/nothing", 100);
  ASSERT_TRUE(missing.ok());
  // A missing file is a success that holds no text, so the outer result and the inner optional are
  // checked separately.
  EXPECT_FALSE(missing.value());
  WriteFileText(home.dir() + "/file", "0123456789");
  auto belowFile = ReadWholeFile(home.dir() + "/file/below", 100);  // a file where a directory belongs
  ASSERT_TRUE(belowFile.ok());
  EXPECT_FALSE(belowFile.value());
  // The limit is inclusive: ten bytes pass with a limit of 10, and with 9 the read is an error,
  // not a shortened text.
  EXPECT_EQ(ReadWholeFile(home.dir() + "/file", 10).value(), std::optional<std::string>("0123456789"));
  EXPECT_FALSE(ReadWholeFile(home.dir() + "/file", 9).ok());
  EXPECT_FALSE(ReadWholeFile(home.dir(), 100).ok());
}

TEST(ReplaceFileAtomically, FailureLeavesTargetAndNoTemporary) {
  TestHome home;
  const std::string target = home.dir() + "/target";
  WriteFileText(target, "old");
  // A directory in the target's place makes the rename fail after the temporary was written.
  std::filesystem::create_directories(home.dir() + "/dir/sub");
  EXPECT_FALSE(ReplaceFileAtomically(home.dir() + "/dir", "new").ok());
  // The iterator does not descend, so dir/sub is not counted, while a temporary left next to the
  // target would be a third entry.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.dir())) ++entries;
  EXPECT_EQ(entries, 2u);  // target and dir
  EXPECT_FALSE(ReplaceFileAtomically(home.dir() + "/missing/target", "new").ok());
  ASSERT_TRUE(ReplaceFileAtomically(target, "new").ok());
  EXPECT_EQ(ReadFileText(target), "new");
}

TEST(CreateDirectories, ThroughAFileIsAnError) {
  TestHome home;
  WriteFileText(home.dir() + "/file", "x");
  auto made = CreateDirectories(home.dir() + "/file/sub");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message.find("Not a directory"), std::string::npos) << made.error().message;
  EXPECT_TRUE(CreateDirectories(home.dir() + "/a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(home.dir() + "/a/b/c"));
  // Repeating the call on an existing directory must succeed.
  EXPECT_TRUE(CreateDirectories(home.dir() + "/a/b/c").ok());
}

}  // namespace
