// TForm: a window made from its design, with its components bound by name.
//
// A form's design is a Qt Designer file compiled by uic (FormDesign::FromUi<Ui::frmPart>()), or
// code that builds the window. When a form is made, every named object of the design becomes a
// component of the form, found by its design name (the objectName):
//   QPushButton TButton, QLineEdit TEdit, QLabel TLabel, plain QFrame TPanel, QTableWidget
//   TStringGrid, QTableView TDBGrid, QMenuBar TMainMenu, QMenu and QAction TMenuItem, any other
//   widget a plain TControl.
// The derived form binds its fields (BindComponent) and registers its handlers by name
// (BindHandler) in its constructor; TForm::Create then binds every handler that the design names
// in an event property (OnClick="btnOKClick") and runs OnCreate. A missing component, a missing
// handler or a component of the wrong kind fails the creation with EComponentError naming the
// form and the name. Forms are made only through TForm::Create or TApplication::CreateForm.
//
// Keys and closing, as users of this system expect them:
// - Enter presses the focused button, or else the form's default button; Esc presses the cancel
//   button (a button whose Cancel is set). Controls that use a key themselves get it first.
// - A button's modal result is given to the form before its click handler runs.
// - The close box, Alt+F4 and Close() close the form: a modal form ends with mrCancel; a
//   non-modal form asks OnCloseQuery and OnClose, and the main form then asks the application to
//   end (TApplication::Terminate).
// - ShowModal shows the form application-modal and runs a nested event loop until the form has a
//   modal result that OnCloseQuery and OnClose let stand, or the application ends (mrCancel).
//   The loop keeps serving every other event of the process (timers, sockets, incoming calls,
//   painting of other windows), so calls into this process are answered while it waits.
//
// Design settings of the window itself (dynamic properties of the top-level widget):
// Position ("poDesigned", "poScreenCenter"), Left and Top (the designed position),
// BorderStyle ("bsSizeable", "bsSingle", "bsDialog", "bsNone"), BorderIcons (names from
// "biSystemMenu", "biMinimize", "biMaximize" joined by commas), ClientWidth and ClientHeight,
// ActiveControl (the name of the control that has the focus when the form is shown), and the
// events OnCreate, OnShow, OnHide and OnDestroy. The caption is the window title. OnDestroy runs
// when the form's owner (the application, or another component) frees it, while the derived form
// still exists; a form freed directly by the std::unique_ptr that Create returned does not run it,
// because its derived part is gone before TForm could.
//
// Threads: GUI thread only. Lifetime: the form owns its window and its components; the
// components are freed before the window. Nothing of the form is called after its destruction.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/gui/component.h"
#include "platform/gui/control.h"
#include "platform/gui/custom_form.h"
#include "platform/gui/modal_result.h"

class QPushButton;
class FormWindowFilter;

// How a form's window is made.
class FormDesign {
 public:
  using Builder = std::function<std::unique_ptr<QWidget>()>;

  explicit FormDesign(Builder build) : build_(std::move(build)) {}
  // The design compiled by uic: Ui is the generated class (Ui::frmPart), whose setupUi names the
  // kind of the top-level widget (QDialog, QMainWindow, QWidget).
  template <class Ui>
  static FormDesign FromUi();

  std::unique_ptr<QWidget> Build() const { return build_(); }

 private:
  Builder build_;
};

enum class TCloseAction { caNone, caHide, caFree };
enum class TPosition { poDesigned, poScreenCenter };
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };

using TBorderIcons = unsigned;
inline constexpr TBorderIcons biSystemMenu = 1;
inline constexpr TBorderIcons biMinimize = 2;
inline constexpr TBorderIcons biMaximize = 4;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TForm : public TCustomForm {
 public:
  // Makes a form of class T (constructed with args) and finishes its creation.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(Args&&... args);

  ~TForm() override;

  QWidget* Window() const { return window_.get(); }
  QObject* DesignObject() const override;
  TNotifyEvent* NotifyEvent(std::string_view eventName) override;

  std::string Caption() const;
  void SetCaption(std::string_view caption);

  void Show();
  // Hides the form; a modal form ends with mrCancel.
  void Hide();
  bool Visible() const;
  TModalResult ShowModal();
  void Close();
  // Runs OnCloseQuery; true when the form may close.
  bool CloseQuery();

  bool Modal() const { return modal_; }

  TControl* ActiveControl() const;
  void SetActiveControl(TControl* control);

  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle style);
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons icons);

  int Left() const;
  int Top() const;
  // The area inside the window's frame, below its menu bar.
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientSize(int width, int height);

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnDestroy;
  TCloseQueryEvent OnCloseQuery;
  TCloseEvent OnClose;

  // The form whose window holds widget, or nullptr. Every form found through a window is a TForm:
  // only TForm registers windows.
  static TForm* FormOf(const QWidget* widget) { return static_cast<TForm*>(TCustomForm::FormOf(widget)); }

 protected:
  explicit TForm(const FormDesign& design);

  // Sets field to the component of this form named name, which must be of kind T.
  template <class T>
  void BindComponent(T*& field, std::string_view name);
  // Registers method as the handler that the design names name.
  template <class F>
  void BindHandler(std::string name, void (F::*method)(TObject*));

  // Binds the design's handlers and runs OnCreate; called by Create after the constructors.
  virtual void AfterConstruction();
  // Runs OnDestroy (once); called by the form's owner before it frees the form.
  void BeforeDestruction() override;

 private:
  friend class FormWindowFilter;

  void Adopt(QWidget* widget);
  void AdoptChildren(QObject* parent);
  void AdoptMenu(QWidget* menuOrBar);
  void ReadWindowDesign();
  void BindDesignEvents(TComponent* component);
  void ApplyWindowFlags();
  void PlaceForFirstShow();
  bool CloseModal();
  void CloseByUser();
  // Enter and Esc as described above; true when the key was used.
  bool DialogKey(int key);
  QPushButton* DefaultButton() const;
  QPushButton* CancelButton() const;
  void CheckCreated() const;
  [[noreturn]] void NoComponent(std::string_view name) const;
  [[noreturn]] void WrongKind(std::string_view name) const;

  std::unique_ptr<QWidget> window_;
  FormWindowFilter* filter_ = nullptr;  // owned by the window
  std::map<std::string, TNotifyEvent, std::less<>> handlers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool created_ = false;
  bool destroying_ = false;
  bool modal_ = false;
  bool shownOnce_ = false;
  TPosition position_ = TPosition::poDesigned;
  TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
  TBorderIcons borderIcons_ = biSystemMenu | biMinimize | biMaximize;
  std::string activeControlName_;
};

namespace form_detail {
template <class Method>
struct SetupUiWidget;
template <class C, class W>
struct SetupUiWidget<void (C::*)(W*)> {
  using type = W;
};
}  // namespace form_detail

template <class Ui>
FormDesign FormDesign::FromUi() {
  return FormDesign([] {
    using Widget = typename form_detail::SetupUiWidget<decltype(&Ui::setupUi)>::type;
    auto window = std::make_unique<Widget>();
    Ui ui;
    ui.setupUi(window.get());
    return std::unique_ptr<QWidget>(std::move(window));
  });
}

template <class T, class... Args>
std::unique_ptr<T> TForm::Create(Args&&... args) {
  static_assert(std::is_base_of_v<TForm, T>, "TForm::Create makes forms");
  std::unique_ptr<T> form(new T(std::forward<Args>(args)...));
  static_cast<TForm*>(form.get())->AfterConstruction();
  return form;
}

template <class T>
void TForm::BindComponent(T*& field, std::string_view name) {
  TComponent* component = FindComponent(name);
  if (!component) NoComponent(name);
  T* typed = dynamic_cast<T*>(component);
  if (!typed) WrongKind(name);
  field = typed;
}

template <class F>
void TForm::BindHandler(std::string name, void (F::*method)(TObject*)) {
  static_assert(std::is_base_of_v<TForm, F>, "handlers are methods of the form");
  handlers_[std::move(name)] = [this, method](TObject* sender) { (static_cast<F*>(this)->*method)(sender); };
}
