/*
 * Checks GUID text, comparison, hashing and generation. A fixed literal pins the exact layout of
 * braces and hyphens, then fifty fresh values go out through GuidToString and back through
 * GuidFromString. A table of near misses holds the parser to that layout, and the last test
 * compares GUIDs made on both sides of a fork.
 */
#include "platform/com/guid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

namespace {

TEST(Guid, RegistryFormRoundTrips) {
  const GUID libid = {0x046CB030, 0x4824, 0x11D3, {0xB8, 0x3F, 0x00, 0x40, 0xF6, 0x74, 0x55, 0xFE}};
  EXPECT_EQ(GuidToString(libid), "{046CB030-4824-11D3-B83F-0040F67455FE}");
  auto parsed = GuidFromString("{046CB030-4824-11D3-B83F-0040F67455FE}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, libid);
  // Lower-case digits are accepted; the text form is always upper case.
  auto lower = GuidFromString("{046cb030-4824-11d3-b83f-0040f67455fe}");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, libid);
  for (int i = 0; i < 50; ++i) {
    GUID g = NewGuid();
    auto back = GuidFromString(GuidToString(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
}

TEST(Guid, MalformedTextsAreRejected) {
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"empty", ""},
      {"no braces", "046CB030-4824-11D3-B83F-0040F67455FE"},
      {"missing closing brace", "{046CB030-4824-11D3-B83F-0040F67455FE"},
      {"hyphen moved", "{046CB03-04824-11D3-B83F-0040F67455FE}"},
      {"non-hex digit", "{046CB030-4824-11D3-B83F-0040F67455FG}"},
      {"one digit short", "{046CB030-4824-11D3-B83F-0040F67455F}"},
      {"one digit long", "{046CB030-4824-11D3-B83F-0040F67455FE0}"},
      {"blank inside", "{046CB030-4824-11D3-B83F-0040F67455 E}"},
      {"sign in field", "{+46CB030-4824-11D3-B83F-0040F67455FE}"},
      {"trailing blank", "{046CB030-4824-11D3-B83F-0040F67455FE} "},
      {"progid", "Vantoro.PartServer"},
  };
  for (const auto& row : rows) EXPECT_FALSE(GuidFromString(row.text)) << row.name << ": " << row.text;
}

TEST(Guid, OrderingAndHashingDistinguishEveryField) {
  GUID a = GuidLiteral("{00000000-0000-0000-0000-000000000001}");
  GUID b = GuidLiteral("{00000000-0000-0000-0000-000000000002}");
  // The first field is larger than in b and the last byte smaller, so b < c holds only if earlier
  // fields outweigh later ones.
  GUID c = GuidLiteral("{00000001-0000-0000-0000-000000000000}");
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(a == b);
  // a goes in twice; the size stays 3 only if equal GUIDs also hash alike.
  std::unordered_set<GUID> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
}

TEST(Guid, FreshGuidsAreVersion4AndDifferInAForkedChild) {
  // A generator seeded once per thread would give a forked child (the activation service forks
  // itself into the background) the same GUIDs as its parent: each one comes from the kernel.
  const GUID before = NewGuid();
  // The version is the top four bits of Data3 (0x4ABC >> 12 is 4). The variant is the top two bits
  // of Data4[0], so that byte must lie in 0x80 to 0xBF.
  EXPECT_EQ(before.Data3 >> 12, 4);
  EXPECT_EQ(before.Data4[0] & 0xC0, 0x80);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GUID inChild = NewGuid();
    // A gtest failure recorded in the child would not reach the parent, so the outcome travels by
    // pipe and exit status. _exit also keeps the child from running the remaining tests.
    ssize_t written = ::write(pipeFds[1], &inChild, sizeof inChild);
    ::_exit(written == static_cast<ssize_t>(sizeof inChild) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now, so if the child dies before writing, the read below
  // returns 0 instead of blocking.
  const GUID inParent = NewGuid();
  GUID inChild{};
  EXPECT_EQ(::read(pipeFds[0], &inChild, sizeof inChild), static_cast<ssize_t>(sizeof inChild));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(inChild, inParent) << GuidToString(inChild);
  EXPECT_NE(inChild, before);
}

}  // namespace
