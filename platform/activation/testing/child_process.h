// A child process for the process tests that talk to a program through its standard streams:
// started with posix_spawn, its standard input fed from a string and its standard output and error
// collected, every wait bounded in time. The child is killed when the object goes while it still
// runs. Header only; the machine it runs on is the caller's (IsolatedMachine).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace activation::testing {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& input = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    // The input is small; a pipe holds it whole, so writing cannot block.
    if (!input.empty()) {
      ssize_t ignored = write(in[1], input.data(), input.size());
      (void)ignored;
    }
    close(in[1]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Collects output until pred() holds or the time is up; gives pred().
  template <class Pred>
  bool WaitFor(Pred pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return pred();
      Pump(static_cast<int>(std::min<long long>(left.count(), 50)));
      if (!exited_) Reap(false);
      if (exited_) {
        // Processes the child started (the activation service) may hold its pipes open, so
        // the end of the child, not the end of its pipes, ends the output.
        while (Pump(0)) {
        }
        return pred();
      }
    }
    return true;
  }

  // The exit status after the child ended within timeoutMs; -1 (and the child killed) otherwise.
  int Wait(int timeoutMs) {
    WaitFor([this] { return exited_; }, timeoutMs);
    if (!exited_) {
      kill(pid_, SIGKILL);
      Reap(true);
      return -1;
    }
    return status_;
  }

  void Signal(int signal) {
    if (pid_ > 0 && !exited_) kill(pid_, signal);
  }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what is there, waiting up to ms; true when something was read.
  bool Pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) {
      if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
      return false;
    }
    if (poll(fds, static_cast<nfds_t>(n), ms) <= 0) return false;
    bool readSome = false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
      char buf[4096];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        readSome = true;
      } else if (got == 0) {
        close(fd);
        fd = -1;
      }
    }
    return readSome;
  }

  void Reap(bool block) {
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_, err_;
};

}  // namespace activation::testing
