// SIGINT and SIGTERM delivered to the apartment's event loop instead of ending the process, so a
// command can unadvise its sink and release its object before it exits.
//
// The handler only writes the signal number to a pipe (async-signal-safe); a QSocketNotifier on
// the pipe calls onStop on the loop's thread, also while a call waits in a nested loop. At most
// one StopSignals exists at a time; its destruction restores the previous handlers.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal)> onStop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // False when the pipe or the handlers could not be set up (the signals then end the process).
  bool Installed() const { return installed_; }

 private:
  std::function<void(int)> onStop_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool installed_ = false;
};
