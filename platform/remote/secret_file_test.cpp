// Secret and trust files: who may read them, how they are written, and what the refusals say.
#include "platform/remote/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/remote/identity.h"
#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::TempHome;

// A distinctive text, so finding it in an error message can only mean that the content was quoted.
constexpr char kContent[] = "SECRET-CONTENT-7f3a9c";

// The temporary stream closes at the end of its statement, so the content is written before
// chmod() can make the file read-only. chmod() also sets the exact bits, whatever the umask.
void WriteWithMode(const std::string& path, mode_t mode, const std::string& content = kContent) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// lstat() reports on a link itself rather than its target. If it fails, the zeroed st yields 0,
// which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct ModeRow {
  const char* name;
  FileKind kind;
  mode_t mode;
  bool accepted;
};

// The rows try single bits against each kind's mask: 0604 & 077 = 04 is refused for a secret, 0644
// & 022 = 0 passes for a trusted file, and 0646 & 022 = 02 does not. Mode 0400 shows that the
// owner's own bits are not examined.
TEST(SecretFile, ModesTable) {
  const ModeRow rows[] = {
      {"secret 0600", FileKind::kSecret, 0600, true},
      {"secret 0400", FileKind::kSecret, 0400, true},
      {"secret readable by group", FileKind::kSecret, 0640, false},
      {"secret readable by others", FileKind::kSecret, 0604, false},
      {"secret writable by group", FileKind::kSecret, 0620, false},
      {"trusted 0644", FileKind::kTrusted, 0644, true},
      {"trusted 0600", FileKind::kTrusted, 0600, true},
      {"trusted writable by group", FileKind::kTrusted, 0664, false},
      {"trusted writable by others", FileKind::kTrusted, 0646, false},
  };
  TempHome home;
  for (const ModeRow& row : rows) {
    const std::string path = home.path() + "/file";
    WriteWithMode(path, row.mode);
    auto read = ReadCheckedFile(path, row.kind);
    EXPECT_EQ(read.ok(), row.accepted) << row.name << ": mode " << std::oct << row.mode << std::dec << " gave "
                                       << (read.ok() ? "accepted" : read.error().message);
    if (read.ok()) {
      // An ok result may still hold no value, so this has to come before the dereference below.
      ASSERT_TRUE(read.value().has_value()) << row.name;
      EXPECT_EQ(read.value()->str(), kContent) << row.name;
    } else {
      EXPECT_EQ(read.code(), E_ACCESSDENIED) << row.name;
      const std::string& message = read.error().message;
      EXPECT_NE(message.find(path), std::string::npos) << row.name << ": " << message;
      // The advice is 600 for both kinds, as that mode satisfies either mask.
      EXPECT_NE(message.find("chmod 600"), std::string::npos) << row.name << ": " << message;
      EXPECT_EQ(message.find(kContent), std::string::npos) << row.name << ": the message quotes the content";
    }
    // Each row needs a new file: the one left with mode 0400 could not be opened for writing
    // again, except by root.
    std::filesystem::remove(path);
  }
}

TEST(SecretFile, MissingFileIsNoErrorAndSymlinkIsRefused) {
  TempHome home;
  auto missing = ReadCheckedFile(home.path() + "/none", FileKind::kSecret);
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing.value().has_value());

  // With mode 0600 the target would pass by itself, so the refusal below can only be due to the
  // link.
  WriteWithMode(home.path() + "/real", 0600);
  std::filesystem::create_symlink(home.path() + "/real", home.path() + "/link");
  auto linked = ReadCheckedFile(home.path() + "/link", FileKind::kSecret);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.code(), E_ACCESSDENIED);
  EXPECT_NE(linked.error().message.find("symbolic link"), std::string::npos) << linked.error().message;
}

TEST(SecretFile, FileOfAnotherUserIsRefused) {
  // An ordinary user cannot give a file away, so without root there is no way to set up this case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempHome home;
  const std::string path = home.path() + "/theirs";
  WriteWithMode(path, 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Root could read this file and its mode is right for a secret, so only the comparison of owners
  // can refuse it.
  auto read = ReadCheckedFile(path, FileKind::kSecret);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.code(), E_ACCESSDENIED);
  EXPECT_NE(read.error().message.find("belongs to another user"), std::string::npos) << read.error().message;
}

TEST(SecretFile, WritesMode0600WhateverTheUmaskAndNeverOverwritesWhenAsked) {
  TempHome home;
  // The umask belongs to the whole process. It is put back before the first ASSERT, which would
  // leave the function and keep it at 0 for later tests.
  const mode_t old = ::umask(0);
  const std::string path = home.path() + "/written";
  auto written = WritePrivateFile(path, "one", Overwrite::kNever);
  ::umask(old);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(ModeOf(path), 0600u);

  auto again = WritePrivateFile(path, "two", Overwrite::kNever);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("already exists"), std::string::npos);
  // The refused write must leave the earlier content, not an empty or half-written file.
  EXPECT_EQ(ReadCheckedFile(path, FileKind::kSecret).value()->str(), "one");

  ASSERT_TRUE(WritePrivateFile(path, "three", Overwrite::kReplace).ok());
  EXPECT_EQ(ReadCheckedFile(path, FileKind::kSecret).value()->str(), "three");
  EXPECT_EQ(ModeOf(path), 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  // Counts every entry except one named run. Only `written` should remain; a leftover temporary
  // file would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(home.path())) entries += e.path().filename() != "run";
  EXPECT_EQ(entries, 1);
}

TEST(SecretFile, PrivateDirectoryIsMadeClosedAndAnOpenOneIsRefused) {
  TempHome home;
  const std::string dir = home.path() + "/a/b/private";
  ASSERT_TRUE(EnsurePrivateDirectory(dir).ok());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(home.path() + "/a"), 0700u) << "missing directories above are made private too";

  ::chmod(dir.c_str(), 0755);
  // 0755 & 077 = 055, so the directory is refused although others cannot write to it. An existing
  // directory's mode is reported and not corrected.
  auto open = EnsurePrivateDirectory(dir);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.code(), E_ACCESSDENIED);
  EXPECT_NE(open.error().message.find("chmod 700"), std::string::npos) << open.error().message;
}

TEST(SecretFile, KeyFileReadableByOthersIsRefusedWithoutQuotingTheKey) {
  TempHome home;
  auto identity = Identity::Generate("vantoro test key file");
  ASSERT_TRUE(identity.ok());
  const std::string key = home.path() + "/machine.key", cert = home.path() + "/machine.crt";
  ASSERT_TRUE(identity.value().Save(key, cert, Overwrite::kNever).ok());
  // Loading works while the key has its saved mode, so the failure below comes from the chmod()
  // alone.
  ASSERT_TRUE(Identity::Load(key, cert).ok());

  ::chmod(key.c_str(), 0644);
  auto loaded = Identity::Load(key, cert);
  ASSERT_FALSE(loaded.ok());
  const std::string& message = loaded.error().message;
  EXPECT_NE(message.find("can be read by other users (mode 0644)"), std::string::npos) << message;
  // The key's PEM body line (base64) must not leak into the text.
  const std::string pem = identity.value().KeyPem().str();
  // The text after the first newline follows the BEGIN line. Forty characters fit within one
  // 64-character PEM line, so the sample contains no line break that would keep it from matching.
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  EXPECT_EQ(message.find(body), std::string::npos) << message;
  EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
}

}  // namespace
}  // namespace remote
