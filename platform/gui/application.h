// TApplication: the program's application object, `Application`.
//
// A program with windows runs as
//   Application.Initialize(argc, argv);   // Qt, then the start-up procedures (COM, servers)
//   Application.CreateForm(Form1);        // the first form created is the main form
//   Application.Run();                    // shows the main form, runs until the program ends
//   Application.Finalize();               // frees forms and modules (also done at exit)
// Run handles events until the main form closes (Close, its close box, Alt+F4), Terminate is
// called, or a quit is posted (PostQuit, or QCoreApplication::quit()).
//
// Ending: Terminate asks every terminate procedure first and does nothing when one of them says
// no (a server asks its user there whether to close while clients hold objects). PostQuit ends
// without asking anyone, the way a server started by COM ends when its last client lets go.
// Either way the running loops end, modal forms with mrCancel.
//
// The error display: a failure that escapes an event handler (a button, a menu command, a timer
// of this layer; see event_handler.h) goes to HandleException, which shows it (see error_display.h) unless OnException
// is set; the program goes on and the window stays as it was.
//
// A lost display: when the connection to the X server breaks (a logout, a killed X server), the
// program ends as if its main form had closed without asking anyone (the exit procedures, then
// what CreateForm made, last made first), writes one line saying so to standard error and leaves
// with exit status kExitDisplayLost (display_watch.h), past the static destructors.
//
// Threads: GUI thread only. The procedure lists may be filled during static initialisation (while
// the program's units initialise); everything else is used from main on. Lifetime: one object
// for the whole process; forms and modules made by CreateForm belong to it and are freed by
// Finalize, last made first.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/gui/component.h"
#include "platform/gui/event_handler.h"
#include "platform/gui/form.h"

class QApplication;
class QuitWatcher;

enum class ExitStage {
  kBeforeFreeingForms,  // after Run, while every form and module still exists
  kAfterFreeingForms,   // after the forms and modules are gone, before Qt is shut down
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Creates the QApplication (choosing the platform, see headless.h) unless one exists, then
  // runs the initialisation procedures in the order they were added. Their failures propagate.
  void Initialize(int& argc, char** argv);
  bool Initialized() const { return initialized_; }

  // Makes an object of class T for the application (a form through TForm::Create, anything else
  // by its default constructor) and stores it in reference. The first form is the main form.
  template <class T>
  void CreateForm(T*& reference);

  void Run();
  void Terminate();
  void PostQuit();
  bool Terminated() const { return terminated_; }

  TForm* MainForm() const { return mainForm_; }
  // Handles the events that are waiting, without waiting for more.
  void ProcessMessages();

  void HandleException(std::exception_ptr failure = std::current_exception()) noexcept;
  void ShowException(const std::exception& failure) noexcept;
  std::function<void(TObject* Sender, const std::exception& E)> OnException;

  // The program's title, the caption of the error display: by default made from the program
  // file's name (see error_display.h).
  std::string Title() const;
  void SetTitle(std::string title) { title_ = std::move(title); }
  // The full path of the program file.
  std::string ExeName() const;

  // Runs the exit procedures and frees what CreateForm made; later calls do nothing.
  void Finalize() noexcept;

  // The end of a program whose display went away (see above); does not return.
  [[noreturn]] void EndForLostDisplay() noexcept;

  static void AddInitProc(std::function<void()> proc);
  // A procedure that returns false stops Terminate.
  static void AddTerminateProc(std::function<bool()> proc);
  // Exit procedures run last added first.
  static void AddExitProc(ExitStage stage, std::function<void()> proc);

  // For TForm: a form that is freed stops being the main form (also during the program's exit).
  static void FormDestroyed(TForm* form);

 private:
  void EndLoops();
  // Finalize without shutting Qt down: the exit procedures and what CreateForm made.
  void FreeCreated() noexcept;
  void Own(std::function<void()> free, TComponent* component);

  std::unique_ptr<QApplication> ownedQt_;
  QuitWatcher* quitWatcher_ = nullptr;  // owned by the QApplication
  TForm* mainForm_ = nullptr;
  std::string title_;
  bool initialized_ = false;
  bool running_ = false;
  bool terminated_ = false;
  bool finalized_ = false;
  // What CreateForm made, in the order it was made: components by pointer (they may be freed
  // earlier, which takes them out of this application's components), others by their deleter.
  struct Created {
    TComponent* component;
    std::function<void()> free;
  };
  std::vector<Created> created_;
};

extern TApplication Application;

template <class T>
void TApplication::CreateForm(T*& reference) {
  if constexpr (std::is_base_of_v<TForm, T>) {
    std::unique_ptr<T> form = TForm::Create<T>();
    T* made = form.get();
    InsertComponent(form.release());
    Own({}, made);
    if (!mainForm_) mainForm_ = made;
    reference = made;
  } else {
    auto made = std::make_unique<T>();
    T* raw = made.get();
    Own([raw] { delete raw; }, nullptr);
    made.release();
    reference = raw;
  }
}
