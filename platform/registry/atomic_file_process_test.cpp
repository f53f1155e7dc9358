// A writer of large files killed at random moments: the file must always be exactly one of the
// contents written, never a mix or a truncation. Large contents put most of each write inside
// the write and flush calls, where a non-atomic replacement would be caught.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/registry/atomic_file.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

// Content number n: its number at both ends around 2 MiB of filler that depends on n.
std::string Content(long n) {
  const std::string tag = "<" + std::to_string(n) + ">";
  return tag + std::string(2 << 20, static_cast<char>('a' + n % 26)) + tag;
}

TEST(AtomicFileProcesses, KilledWriterLeavesOneWholeContent) {
  TestHome home;
  const std::string file = home.dir() + "/big.txt";
  ASSERT_TRUE(ReplaceFileAtomically(file, Content(0)).ok());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 30000);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  long last = 0;
  for (int round = 0; round < 20; ++round) {
    int acks[2];
    ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (long n = last + 1; n < last + 10000 && std::chrono::steady_clock::now() < stop; ++n) {
        if (!ReplaceFileAtomically(file, Content(n)).ok()) _exit(11);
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
    long acked = last, n;
    while (read(acks[0], &n, sizeof n) == sizeof n) acked = n;
    close(acks[0]);

    const std::string found = ReadFileText(file);
    const bool old = found == Content(acked), next = found == Content(acked + 1);
    ASSERT_TRUE(old || next) << "round " << round << ": after write " << acked << " the file holds " << found.size()
                             << " bytes starting " << found.substr(0, 12);
    last = next ? acked + 1 : acked;
    RemoveStaleTemporaries(file);
  }
}

}  // namespace
