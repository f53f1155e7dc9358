/*
 * Opens an object, connects to its events and prints them from an event loop until a signal or the
 * event count ends it. Both ways of stopping go through finish, which sets done and quits the
 * loop. The callbacks capture locals by reference, so those are declared before the connection
 * that uses them.
 */
#include "tools/automate/watch_command.h"

#include <QEventLoop>

#include "tools/automate/event_connection.h"
#include "tools/automate/result_printer.h"
#include "tools/automate/stop_signals.h"

int RunWatchCommand(const CommandLine& command, Environment& env) {
  Outcome<OpenObject> open = Open(command, env, false);
  if (!open) {
    PrintFailure(*env.err, open.failure());
    return kExitFailure;
  }
  const ObjectTypes types = FindObjectTypes(open.value().object.get(), open.value().target.clsid);

  QEventLoop loop;
  uint64_t seen = 0;
  bool done = false;
  auto finish = [&] {
    done = true;
    loop.quit();
  };
  auto onEvent = [&](const Event& event) {
    // Events can still arrive between finish and Disconnect; dropping them keeps the output at the
    // requested number.
    if (done) return;
    Result<nlohmann::ordered_json> line = EventToJson(event, command.form);
    if (line) WriteLine(env, line.value());
    else *env.err << "automate: event " << event.dispid << ": " << line.error().message << "\n";
    // With a count of 2 the second event makes seen 2 and finishes. An event that could not be
    // printed as JSON counts too.
    if (command.count && ++seen >= *command.count) finish();
  };
  Outcome<std::unique_ptr<EventConnection>> connection =
      EventConnection::Connect(open.value().object.get(), types, onEvent);
  if (!connection) {
    PrintFailure(*env.err, connection.failure());
    return kExitFailure;
  }

  std::unique_ptr<StopSignals> stopSignals;
  if (env.catchSignals) stopSignals = std::make_unique<StopSignals>([&](int) { finish(); });
  const EventConnection& c = *connection.value();
  *env.err << "automate: watching " << (c.SourceName().empty() ? "events" : c.SourceName()) << " "
           << GuidToString(c.SourceIid()) << " of " << command.target << "\n";
  env.err->flush();
  // If the count was reached before this point, quit() had no running loop to end, so done decides
  // whether to start one.
  if (!done) loop.exec();

  // Disconnecting comes before open goes out of scope. A failure is reported but does not change
  // the exit code, since the watching itself is over.
  HRESULT hr = connection.value()->Disconnect();
  if (FAILED(hr)) *env.err << "automate: Unadvise failed: " << HResultHex(hr) << " " << SystemMessage(hr) << "\n";
  return kExitOk;
}
