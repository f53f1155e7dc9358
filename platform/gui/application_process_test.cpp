// The application object in processes of their own: running without a display, and ending.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What one probe run left behind: its exit status and everything it wrote to standard output and
// standard error.
struct Outcome {
  // The probe's exit code, or 128 plus the signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so the caller's text checks fail rather
// than this function.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the probe under a HOME and XDG directories of its own, with exactly the environment
// given (no display unless extra names one); kills it when it runs over the bound.
Outcome RunProbe(const std::string& scenario, const std::vector<std::string>& extra) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-gui-XXXXXX").string();
  const std::string home = mkdtemp(pattern.data());
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/.local/share");
  std::filesystem::create_directories(home + "/run");
  // The XDG rules want the runtime directory open to its owner only, and create_directories leaves
  // the mode to the umask.
  chmod((home + "/run").c_str(), 0700);
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + home + "/run",
                                  "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  // Extra entries are appended, not merged: a name already set above would then be in the
  // environment twice.
  env.insert(env.end(), extra.begin(), extra.end());
  // Files rather than pipes: the parent reads only after the probe has ended, and a full pipe
  // would block a probe that writes a lot.
  const std::string outPath = home + "/out", errPath = home + "/err";
  Outcome outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(GUI_PROBE_PATH), const_cast<char*>(scenario.c_str()), nullptr};
    // The pointers refer to the strings in env, which stay alive until execve has copied them;
    // both arrays must end with a null pointer.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 cannot pass for the expected 0.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // With WNOHANG waitpid gives 0 as long as the probe is still running, so the loop polls every 5
  // ms and can watch the deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks until the killed probe is reaped, which leaves no zombie and fills status
      // for the decoding below.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A probe killed at the deadline gives 128 + 9 = 137, so a hang fails the status checks like a
  // crash does.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Both files lie under home and must be read before it is removed.
  outcome.out = ReadFile(outPath);
  outcome.err = ReadFile(errPath);
  std::error_code ec;
  // The error_code overload does not throw for file system errors, so leftovers that cannot be
  // deleted do not fail the test.
  std::filesystem::remove_all(home, ec);
  return outcome;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HeadlessProcess, BoxesGoToStandardErrorAndTakeTheirDefaultAnswers) {
  const Outcome o = RunProbe("headless", {});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "platform=offscreen\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "environment=unset\n")) << "the choice must not reach programs this one starts\n" << o.out;
  EXPECT_TRUE(Has(o.out, "answer=7\n")) << "No is the default answer\n" << o.out;
  EXPECT_TRUE(Has(o.err, "COM Server Warning: There are still active COM objects in this application.\n\n"
                         "Are you sure you want to close this application? [No]\n"))
      << o.err;
  EXPECT_TRUE(Has(o.err, "Gui_probe: 'abc' is not a valid integer value.\n")) << o.err;
  EXPECT_TRUE(Has(o.err, "Use Part: How many would you like to relieve from stock? [OK]\n")) << o.err;
  EXPECT_TRUE(Has(o.out, "input=true 5\n")) << o.out;
}

TEST(ApplicationProcess, RunEndsWhenTheMainFormCloses) {
  const Outcome o = RunProbe("run-close", {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "main=first form\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "terminated=true\n")) << o.out;
}

TEST(ApplicationProcess, ATerminateProcedureCanKeepTheProgramRunning) {
  const Outcome o = RunProbe("terminate-vetoed", {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "after first close=running\n")) << o.out;
  // Terminate does not remember a refusal: a later request asks the procedures again, which brings
  // the count to two.
  EXPECT_TRUE(Has(o.out, "asked=2\n")) << o.out;
}

TEST(ApplicationProcess, AQuitEndsRunWithoutAskingAnyone) {
  const Outcome o = RunProbe("quit", {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // PostQuit goes straight to EndLoops, past the terminate procedures, so nobody is asked.
  EXPECT_TRUE(Has(o.out, "asked=0\n")) << o.out;
}

TEST(ApplicationProcess, APostedQuitEndsAModalFormWithCancelAndThenRun) {
  const Outcome o = RunProbe("postquit-modal", {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The 2 is mrCancel, the result a modal form ends with once the application is terminated.
  EXPECT_TRUE(Has(o.out, "modal=2\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "terminated=true\n")) << o.out;
}

}  // namespace
