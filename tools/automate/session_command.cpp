/*
 * Opens an object and runs method calls on it, taken as text lines from a file descriptor, with
 * one JSON line written for each outcome. A notifier wakes OnReadable, which gathers bytes in
 * buffer_, cuts off whole lines and passes them to RunLine to parse, call and print. Events come
 * in from the side through OnEvent, even in the middle of a call. The event connection is made
 * before Run, so events raised by the first call are already seen. finished_ is the shared stop
 * flag that both the event loop and the line loop obey.
 */
#include "tools/automate/session_command.h"

#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "tools/automate/argument_parser.h"
#include "tools/automate/dispatch_call.h"
#include "tools/automate/event_connection.h"
#include "tools/automate/line_splitter.h"
#include "tools/automate/result_printer.h"
#include "tools/automate/stop_signals.h"

using json = nlohmann::ordered_json;

namespace {

// A line longer than this is refused rather than buffered without end.
constexpr size_t kMaxLineBytes = 16u << 20;

class Session {
 public:
  Session(const CommandLine& command, Environment& env, IDispatch* object)
      : command_(command), env_(env), object_(object) {}

  void OnEvent(const Event& event) {
    Result<json> line = EventToJson(event, command_.form);
    if (line) WriteLine(env_, line.value());
    else *env_.err << "automate: event " << event.dispid << ": " << line.error().message << "\n";
  }

  // Runs the loop until the input ends or a stop is asked for.
  void Run() {
    // The notifier lives on this stack frame, so notifier_ points to something only while Run is
    // executing.
    QSocketNotifier notifier(env_.input, QSocketNotifier::Read);
    notifier_ = &notifier;
    QObject::connect(&notifier, &QSocketNotifier::activated, [this] { OnReadable(); });
    std::unique_ptr<StopSignals> stopSignals;
    if (env_.catchSignals) stopSignals = std::make_unique<StopSignals>([this](int) { Stop(); });
    // quit() has no effect on a loop that is not running yet, so a stop that came earlier is
    // honoured through the flag.
    if (!finished_) loop_.exec();
    notifier_ = nullptr;
  }

  bool AnyFailed() const { return anyFailed_; }

 private:
  void Stop() {
    // The flag is needed besides quit(): a stop that arrives while a call waits in a nested loop
    // must also keep OnReadable from running the lines still in buffer_.
    finished_ = true;
    loop_.quit();
  }

  void OnReadable() {
    // No second line may start while a call waits in its nested loop, which serves notifiers too.
    notifier_->setEnabled(false);
    char chunk[65536];
    ssize_t n;
    do {
      n = read(env_.input, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // On a non-blocking input a wakeup may find nothing to read. That is not the end of the input,
    // so the notifier is armed again.
    if (n < 0 && errno == EAGAIN) {
      notifier_->setEnabled(true);
      return;
    }
    if (n < 0) *env_.err << "automate: reading the session input failed: " << std::strerror(errno) << "\n";
    // A read error ends the session the same way as end of file, so an unfinished last line in the
    // buffer still runs.
    const bool atEnd = n <= 0;
    if (!atEnd) buffer_.append(chunk, static_cast<size_t>(n));

    size_t start = 0;
    // With "A\nB\nC" in the buffer, start goes 0, 2, 4: "A" and "B" run and "C" stays for the next
    // chunk. RunLine gets a view into buffer_, so the erase has to wait until the loop is done.
    for (size_t eol; !finished_ && (eol = buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
      ++lineNumber_;
      // This newline ends the line that was refused earlier. Its number is counted above, but what
      // is left of its text is dropped.
      if (skippingLongLine_) {
        skippingLongLine_ = false;
        continue;
      }
      RunLine(std::string_view(buffer_).substr(start, eol - start));
    }
    buffer_.erase(0, start);
    if (!finished_ && !skippingLongLine_ && buffer_.size() > kMaxLineBytes) {
      // The line's number is counted when its end arrives.
      LineFailure("read the line", "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes", {},
                  lineNumber_ + 1);
      skippingLongLine_ = true;
    }
    // While a long line is being skipped each chunk is thrown away, so memory use does not grow
    // with the line.
    if (skippingLongLine_) buffer_.clear();
    if (atEnd) {
      // A last line without a newline counts as a line, unless it is the tail of one already
      // refused.
      if (!finished_ && !buffer_.empty() && !skippingLongLine_) {
        ++lineNumber_;
        RunLine(buffer_);
      }
      buffer_.clear();
      Stop();
      return;
    }
    if (!finished_) notifier_->setEnabled(true);
  }

  // A number of 0 means the current line. Lines count from 1, so 0 is free for this.
  void LineFailure(std::string step, std::string message, const std::string& method = {}, int number = 0) {
    Failure f;
    f.step = std::move(step);
    f.code = E_INVALIDARG;
    f.message = std::move(message);
    json line;
    line["line"] = number ? number : lineNumber_;
    if (!method.empty()) line["call"] = method;
    line["error"] = FailureToJson(f);
    WriteLine(env_, line);
    anyFailed_ = true;
  }

  void RunLine(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r\f\v");
    // Blank lines and # comments print nothing, but the caller has counted them, so the numbers
    // printed match those of the input.
    if (first == std::string_view::npos || text[first] == '#') return;
    Result<std::vector<std::string>> words = SplitSessionLine(text);
    if (!words) return LineFailure("split the line", words.error().message);
    const std::string& method = words.value()[0];
    std::vector<OleVariant> args;
    // Word 0 is the method, so argument numbers in messages start at 1. All arguments are parsed
    // before the call is made; one bad argument means the object is not called at all.
    for (size_t i = 1; i < words.value().size(); ++i) {
      Result<OleVariant> arg = ParseArgument(words.value()[i]);
      if (!arg) return LineFailure("argument " + std::to_string(i), arg.error().message, method);
      args.push_back(std::move(arg.value()));
    }
    // Events that arrive while the call waits are printed by OnEvent as they come, before this
    // call's result.
    Outcome<OleVariant> result = CallMethod(object_, method, args);
    json line;
    line["line"] = lineNumber_;
    line["call"] = method;
    if (!result) {
      line["error"] = FailureToJson(result.failure());
      anyFailed_ = true;
    } else if (Result<json> value = VariantToJson(result.value().Raw(), command_.form)) {
      line["result"] = std::move(value.value());
    } else {
      // The call itself has succeeded and may have changed the object; only its value has no JSON
      // form. It still counts as a failure for the exit code.
      Failure f;
      f.step = "print the result";
      f.code = value.error().code;
      f.message = value.error().message;
      line["error"] = FailureToJson(f);
      anyFailed_ = true;
    }
    WriteLine(env_, line);
  }

  const CommandLine& command_;
  Environment& env_;
  IDispatch* object_;
  QEventLoop loop_;
  QSocketNotifier* notifier_ = nullptr;
  std::string buffer_;
  int lineNumber_ = 0;
  bool skippingLongLine_ = false;
  bool finished_ = false;
  bool anyFailed_ = false;
};

}  // namespace

int RunSessionCommand(const CommandLine& command, Environment& env) {
  Outcome<OpenObject> open = Open(command, env, true);
  if (!open) {
    PrintFailure(*env.err, open.failure());
    return kExitFailure;
  }
  // The event callback refers to session, so session is declared before the connection and
  // outlives it.
  Session session(command, env, open.value().dispatch.get());
  const ObjectTypes types = FindObjectTypes(open.value().object.get(), open.value().target.clsid);
  Outcome<std::unique_ptr<EventConnection>> connection =
      EventConnection::Connect(open.value().object.get(), types, [&](const Event& e) { session.OnEvent(e); });
  if (!connection) {
    // The calls are what a session is for; an object without events still serves them.
    *env.err << "automate: no events will be shown: " << connection.failure().message << " ("
             << HResultHex(connection.failure().code) << ")\n";
  }
  session.Run();
  // The sink is disconnected while open still holds the object.
  if (connection) connection.value()->Disconnect();
  return session.AnyFailed() ? kExitFailure : kExitOk;
}
