#include "server/EventScope.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "contract/Vantoro_TLB.h"
#include "contract/Vantoro_TLB_events.h"
#include "platform/automation/bstr.h"
#include "server/PartServerImpl.h"
#include "server/store/DataModule.h"
#include "server/store/Settings.h"

namespace {

OleVariant FieldList(const std::vector<int32_t>& numbers) {
  OleVariant fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  for (size_t i = 0; i < numbers.size(); ++i) fields.PutElement(static_cast<LONG>(i), OleVariant(numbers[i]));
  return fields;
}

const std::vector<int32_t> kAllFields = {fnPartNumber, fnDescription, fnUnitPrice, fnOnHand, fnReorder};

std::map<std::string, TPart> ReadTable() {
  std::map<std::string, TPart> parts;
  if (!PartDM) return parts;
  OleVariant rows = PartDM->GetAll(FieldList(kAllFields));
  for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
    OleVariant row = rows.GetElement(k);
    TPart part;
    part.LoadFromVariants(FieldList(kAllFields), row);
    parts.emplace(part.PartNumber, part);  // the first row of a number is the one lookups find
  }
  return parts;
}

// The fields in which two states of a part differ.
std::vector<int32_t> Differences(const TPart& a, const TPart& b) {
  std::vector<int32_t> fields;
  if (a.Description != b.Description) fields.push_back(fnDescription);
  if (a.UnitPrice != b.UnitPrice) fields.push_back(fnUnitPrice);
  if (a.OnHand != b.OnHand) fields.push_back(fnOnHand);
  if (a.Reorder != b.Reorder) fields.push_back(fnReorder);
  return fields;
}

}  // namespace

TEventRouter& TEventRouter::Instance() {
  // Never destroyed: objects may outlive static destruction order at the program's end.
  static TEventRouter* router = new TEventRouter;
  return *router;
}

TEventRouter::TEventRouter() = default;
TEventRouter::~TEventRouter() = default;

void TEventRouter::Add(TPartServerObject* object) {
  objects_.push_back(object);
  if (objects_.size() == 1) {
    WatchSettings();
    Reload();
  }
}

void TEventRouter::Remove(TPartServerObject* object) { std::erase(objects_, object); }

TEventScope TEventRouter::Reload() {
  TEventScope scope = scope_;
  try {
    scope = EventScopeSetting();
  } catch (const std::exception& e) {
    // A setting that cannot be read leaves the scope as it was; the server goes on serving.
    std::fprintf(stderr, "vantoro: %s\n", e.what());
  }
  if (scope != scope_ || (scope == TEventScope::kTable && !tableWatch_)) {
    scope_ = scope;
    if (scope_ == TEventScope::kTable)
      StartTableWatch();
    else
      StopTableWatch();
  }
  return scope_;
}

void TEventRouter::WatchSettings() {
  if (settingsWatch_ || !QCoreApplication::instance()) return;
  settingsWatch_ = std::make_unique<QFileSystemWatcher>();
  const QString file = QString::fromStdString(SettingsFilePath());
  const QString dir = QFileInfo(file).absolutePath();
  // The directory too: an editor that writes a new file and renames it ends the file's watch.
  settingsWatch_->addPath(dir);
  if (QFileInfo::exists(file)) settingsWatch_->addPath(file);
  auto changed = [this, file](const QString&) {
    if (QFileInfo::exists(file) && !settingsWatch_->files().contains(file)) settingsWatch_->addPath(file);
    Reload();
  };
  QObject::connect(settingsWatch_.get(), &QFileSystemWatcher::fileChanged, changed);
  QObject::connect(settingsWatch_.get(), &QFileSystemWatcher::directoryChanged, changed);
}

void TEventRouter::StartTableWatch() {
  if (!PartDM) return;
  told_ = ReadTable();
  if (!QCoreApplication::instance()) return;
  tablePath_ = PartDM->tblParts.FilePath();
  tableWatch_ = std::make_unique<QFileSystemWatcher>();
  const QString file = QString::fromStdString(tablePath_);
  tableWatch_->addPath(file);
  tableWatch_->addPath(QFileInfo(file).absolutePath());
  auto changed = [this](const QString&) { ScheduleComparison(20); };
  QObject::connect(tableWatch_.get(), &QFileSystemWatcher::fileChanged, changed);
  QObject::connect(tableWatch_.get(), &QFileSystemWatcher::directoryChanged, changed);
}

void TEventRouter::ScheduleComparison(int delayMs) {
  // A burst of writes is compared once, after it.
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(delayMs, [this] {
    pending_ = false;
    TableChanged();
  });
}

void TEventRouter::StopTableWatch() {
  tableWatch_.reset();
  told_.clear();
}

void TEventRouter::Absorb(const std::vector<std::string>& numbers) {
  if (scope_ != TEventScope::kTable || !PartDM) return;
  for (const std::string& number : numbers) {
    if (number.empty()) continue;
    OleVariant values = PartDM->GetPart(number, FieldList(kAllFields));
    if (values.IsArray()) {
      TPart part;
      part.LoadFromVariants(FieldList(kAllFields), values);
      told_[number] = part;
    } else {
      told_.erase(number);
    }
  }
}

void TEventRouter::FireEverywhere(const std::function<void(const TPartServerEventSource&)>& fire,
                                  TPartServerObject* except) {
  // Each object is held while its sinks run, as a sink's call may release it (or another).
  const std::vector<TPartServerObject*> objects = objects_;
  for (TPartServerObject* object : objects) {
    if (object == except || std::find(objects_.begin(), objects_.end(), object) == objects_.end()) continue;
    IUnknown* held = object->GetUnknown();
    held->AddRef();
    try {
      if (const TPartServerEventSource* source = object->EventSource()) fire(*source);
    } catch (const std::exception&) {
      // That object's sinks failed; the others still hear the change.
    }
    held->Release();
  }
}

bool TEventRouter::SettingsFileChanged() {
  // A stat per change, not a parse: the file is read again only when it is another file now, or
  // written since (an editor's rename, a write in place).
  struct stat now {};
  std::string stamp = "none";
  if (::stat(SettingsFilePath().c_str(), &now) == 0)
    stamp = std::to_string(now.st_ino) + ":" + std::to_string(now.st_size) + ":" + std::to_string(now.st_mtim.tv_sec) +
            "." + std::to_string(now.st_mtim.tv_nsec);
  if (stamp == settingsStamp_) return false;
  settingsStamp_ = stamp;
  return true;
}

void TEventRouter::Fire(TPartServerObject& origin, const std::vector<std::string>& numbers,
                        const std::function<void(const TPartServerEventSource&)>& fire) {
  if (SettingsFileChanged()) Reload();
  if (scope_ != TEventScope::kTable) {
    fire(origin.Events());
    return;
  }
  Absorb(numbers);
  // The caller learns of its own sinks' failure, after everyone else heard of the change.
  std::exception_ptr failure;
  try {
    fire(origin.Events());
  } catch (...) {
    failure = std::current_exception();
  }
  FireEverywhere(fire, &origin);
  if (failure) std::rethrow_exception(failure);
}

void TEventRouter::TableChanged() {
  if (scope_ != TEventScope::kTable || !PartDM) return;
  if (tableWatch_ && !tableWatch_->files().contains(QString::fromStdString(tablePath_)) &&
      QFileInfo::exists(QString::fromStdString(tablePath_)))
    tableWatch_->addPath(QString::fromStdString(tablePath_));
  std::map<std::string, TPart> now;
  try {
    now = ReadTable();
  } catch (const std::exception& e) {
    // Another program may hold the table while it writes; the change is compared again later,
    // as no further notification may come for it.
    std::fprintf(stderr, "vantoro: the changed table cannot be read yet: %s\n", e.what());
    ScheduleComparison(250);
    return;
  }
  const std::map<std::string, TPart> before = std::move(told_);
  told_ = now;
  for (const auto& [number, part] : before) {
    if (now.count(number)) continue;
    BStr text(Utf8ToWide(number));
    FireEverywhere([&](const TPartServerEventSource& e) { e.FireOnDelete(text.get()); }, nullptr);
  }
  for (const auto& [number, part] : now) {
    auto was = before.find(number);
    if (was == before.end()) {
      OleVariant fields = FieldList(kAllFields);
      OleVariant values = part.GetValues(fields);
      FireEverywhere([&](const TPartServerEventSource& e) { e.FireOnAdd(fields.Raw(), values.Raw()); }, nullptr);
      continue;
    }
    const std::vector<int32_t> changed = Differences(was->second, part);
    if (changed.empty()) continue;
    OleVariant fields = FieldList(changed);
    OleVariant values = part.GetValues(fields);
    BStr text(Utf8ToWide(number));
    FireEverywhere([&](const TPartServerEventSource& e) { e.FireOnModify(text.get(), fields.Raw(), values.Raw()); },
                   nullptr);
  }
}
