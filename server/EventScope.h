// TEventRouter: who hears a change of the parts, by the [Events] Scope setting
// (server/store/EventSettings.h). With Scope=object an event goes to the sinks of the object the
// change was made through, as it always has. With Scope=table it goes to the sinks of every part
// server object of the process, that object's first; and the table file is watched, so that
// changes other programs make to it (partdb writing straight into the table, a dBASE tool) reach
// every sink as well, found by comparing the table with what the objects last told.
//
// The setting is read again whenever the settings file changes: its watch says so, and every
// change looks at the file's identity and time first (so a change made right after the file was
// written never misses it). A running server follows the setting without a restart.
//
// Ownership and threads: one per process (Instance), on the main thread; objects add themselves
// in Initialize and remove themselves when destroyed. The watches need the Qt event loop of the
// program; without an application object there is no watch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/store/EventSettings.h"
#include "server/store/Parts.h"

class QFileSystemWatcher;
class TPartServerObject;
class TPartServerEventSource;

class TEventRouter {
 public:
  static TEventRouter& Instance();

  void Add(TPartServerObject* object);
  void Remove(TPartServerObject* object);

  // Fires a change made through origin (of the parts numbers, before and after it): on origin's
  // sinks, raising what their broadcast raises, then with Scope=table on every other object's,
  // where a failure ends only that object's broadcast.
  void Fire(TPartServerObject& origin, const std::vector<std::string>& numbers,
            const std::function<void(const TPartServerEventSource&)>& fire);

  // Reads the setting again and starts or stops the table watch to match; the scope in force.
  TEventScope Reload();

  // Compares the table with what the objects were last told and tells every sink what differs.
  // The table watch calls it; tests may too.
  void TableChanged();

 private:
  TEventRouter();
  ~TEventRouter();
  void WatchSettings();
  void StartTableWatch();
  void StopTableWatch();
  // Runs TableChanged after delayMs, once for every notification that arrives meanwhile.
  void ScheduleComparison(int delayMs);
  void Absorb(const std::vector<std::string>& numbers);
  // Whether the settings file is another one or was written since this was last asked.
  bool SettingsFileChanged();
  // Fires on every object but except, passing over failures.
  void FireEverywhere(const std::function<void(const TPartServerEventSource&)>& fire, TPartServerObject* except);

  std::vector<TPartServerObject*> objects_;
  TEventScope scope_ = TEventScope::kObject;
  std::unique_ptr<QFileSystemWatcher> settingsWatch_;
  std::unique_ptr<QFileSystemWatcher> tableWatch_;
  std::string tablePath_;
  std::map<std::string, TPart> told_;  // the table as the sinks know it, while watching
  bool pending_ = false;
  std::string settingsStamp_;  // the settings file's identity, size and time when last read
};
