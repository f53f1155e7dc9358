// The application object as the parts of the GUI layer below it reach it. Not API: only the GUI
// layer's own units include this.
//
// Event handlers, forms and boxes are made and run by the application (application.h), so they
// cannot know its class without a cycle between them. The application object puts its link here
// when it is made and takes it away when it goes; before and after that there is none, and each
// caller does what it would do without a program around it (see the callers).
//
// Threads: GUI thread only, like the application object.
#pragma once

#include <exception>
#include <string>

class TForm;

namespace gui {

class ApplicationLink {
 public:
  // Shows a failure that escaped an event handler (TApplication::HandleException).
  virtual void HandleException(std::exception_ptr failure) noexcept = 0;
  // Whether the program is ending: modal loops end when it is.
  virtual bool Terminated() const = 0;
  // Ends the program as closing its main form does (TApplication::Terminate).
  virtual void Terminate() = 0;
  virtual bool IsMainForm(const TForm* form) const = 0;
  // A form that is freed stops being the main form.
  virtual void FormDestroyed(TForm* form) noexcept = 0;
  // The caption of boxes that carry the program's name, and the program file's full path.
  virtual std::string Title() const = 0;
  virtual std::string ExeName() const = 0;

 protected:
  ~ApplicationLink() = default;
};

// The application's link, or nullptr while there is no application object.
ApplicationLink* LinkedApplication() noexcept;
void SetLinkedApplication(ApplicationLink* link) noexcept;

// The application's title and program file; empty while there is no application object.
std::string ApplicationTitle();
std::string ApplicationExeName();

}  // namespace gui
