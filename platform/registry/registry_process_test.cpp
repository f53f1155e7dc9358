// Writers in separate processes: concurrent changes must all arrive, and a writer killed at any
// moment must leave the file whole, with either the old or the new content of its last write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

// Waits for a child, killing it when it has not ended within the limit.
int WaitForChild(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end within " << limit.count() << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

long ParseNumber(const std::optional<std::string>& text) { return text ? std::stol(*text) : 0; }

TEST(RegistryProcesses, TwoWritersAtOnceLoseNothing) {
  TestHome home;
  const Registry registry = home.Store();
  constexpr int kWriters = 2;
  constexpr int kWrites = 120;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(10);  // released when the parent closes its end
      for (int i = 0; i < kWrites; ++i) {
        // A key of its own and a counter both writers increment: the second catches lost updates
        // where one writer's read-modify-write overtakes the other's.
        if (!registry.SetValue("W\\" + std::to_string(w) + "\\" + std::to_string(i), std::to_string(i)).ok()) _exit(11);
        auto counted = registry.Update([](KeyTree& tree) -> Result<void> {
          KeyNode& counter = tree.Create({"Counter"});
          counter.set_value(std::to_string(ParseNumber(counter.value()) + 1));
          return {};
        });
        if (!counted.ok()) _exit(12);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : children) {
    const int status = WaitForChild(pid, std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " status " << status;
  }
  auto tree = registry.Read();
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kWrites; ++i) {
      const KeyNode* node = tree.value().Find({"W", std::to_string(w), std::to_string(i)});
      ASSERT_TRUE(node && node->value()) << "lost W\\" << w << "\\" << i;
      EXPECT_EQ(*node->value(), std::to_string(i));
    }
  const KeyNode* counter = tree.value().Find({"Counter"});
  ASSERT_TRUE(counter);
  EXPECT_EQ(ParseNumber(counter->value()), kWriters * kWrites);
}

constexpr int kSlots = 16;

// Write n stores Seq = n and Slot\(n mod 16) = n in one change.
Result<void> WriteStep(const Registry& registry, long n) {
  return registry.Update([n](KeyTree& tree) -> Result<void> {
    tree.Create({"Seq"}).set_value(std::to_string(n));
    tree.Create({"Slot", std::to_string(n % kSlots)}).set_value(std::to_string(n));
    return {};
  });
}

// Checks that the file is whole and holds exactly the content after write seq; returns seq.
long CheckWhole(const std::string& file, const KeyTree& padding) {
  auto parsed = ParseRegistryText(ReadFileText(file));
  if (!parsed.ok()) {
    ADD_FAILURE() << "file does not parse: " << parsed.error().message;
    return -1;
  }
  const KeyTree& tree = parsed.value();
  const KeyNode* seqNode = tree.Find({"Seq"});
  const long seq = seqNode ? ParseNumber(seqNode->value()) : 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    long expected = seq - ((seq - slot) % kSlots + kSlots) % kSlots;  // the last k <= seq with k % 16 == slot
    const KeyNode* node = tree.Find({"Slot", std::to_string(slot)});
    if (expected < 1) {
      EXPECT_EQ(node, nullptr) << "slot " << slot << " written before seq " << seq;
    } else {
      EXPECT_TRUE(node && ParseNumber(node->value()) == expected)
          << "slot " << slot << " holds " << (node ? node->value().value_or("<none>") : "<missing>") << ", expected "
          << expected << " for seq " << seq;
    }
  }
  EXPECT_TRUE(*tree.Find({"Padding"}) == *padding.Find({"Padding"})) << "padding changed";
  return seq;
}

TEST(RegistryProcesses, WriterKilledMidWriteLeavesOldOrNewContent) {
  TestHome home;
  const Registry registry = home.Store();
  // Padding makes each write long enough that kills land inside reading, writing and flushing.
  KeyTree padding;
  ASSERT_TRUE(registry
                  .Update([&](KeyTree& tree) -> Result<void> {
                    for (int i = 0; i < 400; ++i)
                      tree.Create({"Padding", std::to_string(i)}).set_value(std::string(120, static_cast<char>('a' + i % 26)));
                    padding = tree;
                    return {};
                  })
                  .ok());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  long seq = 0;
  for (int round = 0; round < 25; ++round) {
    int acks[2];
    ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (long n = seq + 1; n < seq + 100000 && std::chrono::steady_clock::now() < stop; ++n) {
        if (!WriteStep(registry, n).ok()) _exit(11);
        if (write(acks[1], &n, sizeof n) != sizeof n) _exit(12);
      }
      _exit(0);
    }
    close(acks[1]);
    pollfd first{acks[0], POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 10000), 1) << "writer wrote nothing in round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself in round " << round << ", status " << status;
    long acked = seq, n;
    while (read(acks[0], &n, sizeof n) == sizeof n) acked = n;
    close(acks[0]);

    const long found = CheckWhole(home.RegistryFile(), padding);
    // The last acknowledged write is on disk; the one after it may or may not be.
    EXPECT_TRUE(found == acked || found == acked + 1) << "round " << round << ": acked " << acked << ", file has " << found;
    if (testing::Test::HasFailure()) return;
    seq = found;
  }

  ASSERT_TRUE(WriteStep(registry, seq + 1).ok());
  EXPECT_EQ(CheckWhole(home.RegistryFile(), padding), seq + 1);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(home.RegistryFile()).parent_path()))
    EXPECT_TRUE(entry.path().filename() == "registry.reg" || entry.path().filename() == "registry.reg.lock")
        << "left behind: " << entry.path().filename();
}

}  // namespace
