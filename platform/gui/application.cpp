#include "platform/gui/application.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/gui/display_watch.h"
#include "platform/gui/error_display.h"
#include "platform/gui/internal/application_link.h"
#include "platform/gui/internal/headless.h"

TApplication Application;

namespace {

// Whether Application exists: forms may be freed by other static objects after it is gone.
bool applicationAlive = false;

// The procedure lists are never destroyed: they are filled during static initialisation and
// read during exit, both in an order across translation units that nothing fixes.
std::vector<std::function<void()>>& InitProcs() {
  static auto* procs = new std::vector<std::function<void()>>;
  return *procs;
}

std::vector<std::function<bool()>>& TerminateProcs() {
  static auto* procs = new std::vector<std::function<bool()>>;
  return *procs;
}

std::vector<std::function<void()>>& ExitProcs(ExitStage stage) {
  static auto* before = new std::vector<std::function<void()>>;
  static auto* after = new std::vector<std::function<void()>>;
  return stage == ExitStage::kBeforeFreeingForms ? *before : *after;
}

void RunExitProcs(ExitStage stage) {
  auto& procs = ExitProcs(stage);
  while (!procs.empty()) {
    std::function<void()> proc = std::move(procs.back());
    procs.pop_back();
    Guarded(proc);
  }
}

}  // namespace

// QCoreApplication::quit() would first close every window, and a window whose form refuses to
// close would cancel it; a quit request is a posted quit here, which ends without asking.
class QuitWatcher : public QObject {
 public:
  explicit QuitWatcher(QObject* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
      Application.PostQuit();
      return true;
    }
    return false;
  }
};

namespace {

// The application as the units below it reach it (internal/application_link.h).
class LinkToApplication final : public gui::ApplicationLink {
 public:
  void HandleException(std::exception_ptr failure) noexcept override { Application.HandleException(failure); }
  bool Terminated() const override { return Application.Terminated(); }
  void Terminate() override { Application.Terminate(); }
  bool IsMainForm(const TForm* form) const override { return Application.MainForm() == form; }
  void FormDestroyed(TForm* form) noexcept override { TApplication::FormDestroyed(form); }
  std::string Title() const override { return Application.Title(); }
  std::string ExeName() const override { return Application.ExeName(); }
};

constinit LinkToApplication applicationLink;

}  // namespace

TApplication::TApplication() {
  applicationAlive = true;
  gui::SetLinkedApplication(&applicationLink);
}

// The forms freed by Finalize still reach the application; only then does it go.
TApplication::~TApplication() {
  Finalize();
  applicationAlive = false;
  gui::SetLinkedApplication(nullptr);
}

void TApplication::Initialize(int& argc, char** argv) {
  if (initialized_) return;
  if (!QCoreApplication::instance()) {
    SelectGuiPlatform();
    ownedQt_ = std::make_unique<QApplication>(argc, argv);
    ReleaseGuiPlatformEnvironment();
  } else if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw EInvalidOperation("The program's windows need a QApplication, not a QCoreApplication");
  }
  // Ending is decided by the main form and the terminate procedures, never by which windows
  // happen to be open.
  QApplication::setQuitOnLastWindowClosed(false);
  quitWatcher_ = new QuitWatcher(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(quitWatcher_);
  WatchDisplay([] { Application.EndForLostDisplay(); });
  initialized_ = true;
  for (size_t i = 0; i < InitProcs().size(); ++i) {
    std::function<void()> proc = InitProcs()[i];
    proc();
  }
}

void TApplication::Run() {
  if (!initialized_) throw EInvalidOperation("Application.Initialize was not called before Application.Run");
  if (!mainForm_) return;
  mainForm_->Show();
  if (terminated_) return;
  running_ = true;
  QCoreApplication::exec();
  running_ = false;
}

void TApplication::Terminate() {
  for (size_t i = 0; i < TerminateProcs().size(); ++i) {
    std::function<bool()> proc = TerminateProcs()[i];
    if (!proc()) return;
  }
  EndLoops();
}

void TApplication::PostQuit() {
  if (!QCoreApplication::instance()) {
    terminated_ = true;
    return;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { EndLoops(); }, Qt::QueuedConnection);
}

// Modal forms see Terminated after the current event; Qt's own loops (message boxes, the main
// loop) are told to exit. QCoreApplication::exit outside the main loop would stop every later
// loop from running at all, so it is only called while Run is in its loop.
void TApplication::EndLoops() {
  terminated_ = true;
  if (running_) QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

void TApplication::HandleException(std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (OnException) {
      try {
        auto handler = OnException;
        handler(this, e);
        return;
      } catch (...) {
        // A failing replacement display falls back to the standard one, for the first failure.
      }
    }
    ShowException(e);
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
}

void TApplication::ShowException(const std::exception& failure) noexcept {
  try {
    const auto* own = dynamic_cast<const Exception*>(&failure);
    ShowErrorDisplay(own ? own->Message() : std::string(failure.what()));
  } catch (...) {
    // Nothing is left to report a failure of the report itself to.
  }
}

std::string TApplication::Title() const { return title_.empty() ? ErrorDisplayTitle(ExeName()) : title_; }

std::string TApplication::ExeName() const {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

void TApplication::Own(std::function<void()> free, TComponent* component) {
  created_.push_back({component, std::move(free)});
}

void TApplication::FormDestroyed(TForm* form) {
  if (applicationAlive && Application.mainForm_ == form) Application.mainForm_ = nullptr;
}

void TApplication::Finalize() noexcept {
  if (finalized_) return;
  finalized_ = true;
  FreeCreated();
  if (quitWatcher_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->removeEventFilter(quitWatcher_);
    delete quitWatcher_;
  }
  quitWatcher_ = nullptr;
  ownedQt_.reset();
}

// Called from inside Qt's event processing, which would go on to exit(1): everything that holds
// a peer's reference or unwritten data is let go of here, in the order of a normal end. Qt itself
// is not shut down on a connection that is gone, and the static destructors never run.
void TApplication::EndForLostDisplay() noexcept {
  const std::string path = ExeName();
  const std::string program = path.substr(path.rfind('/') + 1);
  std::string line = program.empty() ? std::string() : program + ": ";
  line += "the display went away (the connection to the X server broke); ending\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Letting go of a peer (a client's disconnect) is an outgoing call that waits in a nested
  // event loop, where Qt finds the broken connection again and calls exit(1) itself. Registered
  // last, this runs first in that exit, before any static destructor: what was freed by then
  // stays freed, and the process leaves with the same status.
  std::atexit([] { _exit(kExitDisplayLost); });
  if (!finalized_) {
    finalized_ = true;
    FreeCreated();
  }
  std::fflush(nullptr);
  _exit(kExitDisplayLost);
}

void TApplication::FreeCreated() noexcept {
  RunExitProcs(ExitStage::kBeforeFreeingForms);
  while (!created_.empty()) {
    Created last = std::move(created_.back());
    created_.pop_back();
    Guarded([&] {
      if (last.component) {
        // A component freed earlier is no longer among this application's components.
        auto owned = [&] {
          for (int i = 0; i < ComponentCount(); ++i)
            if (Components(i) == last.component) return true;
          return false;
        };
        if (!owned()) return;
        last.component->BeforeDestruction();
        if (owned()) delete last.component;
      } else if (last.free) {
        last.free();
      }
    });
  }
  Guarded([&] { DestroyComponents(); });
  mainForm_ = nullptr;
  RunExitProcs(ExitStage::kAfterFreeingForms);
}

void TApplication::AddInitProc(std::function<void()> proc) { InitProcs().push_back(std::move(proc)); }
void TApplication::AddTerminateProc(std::function<bool()> proc) { TerminateProcs().push_back(std::move(proc)); }
void TApplication::AddExitProc(ExitStage stage, std::function<void()> proc) {
  ExitProcs(stage).push_back(std::move(proc));
}
