// client_driver: one client window, Keldrin's or Quorvel's, in a process of its own, driven by a
// test or a benchmark one command per line on standard input, one answer per line on standard
// output. The window is the programs' own TfrmMain, made and run as their main programs do (COM
// initialised by the application, the window as the main form, the message loop until it
// closes); the driver only presses its buttons and menu items and reads its grid, by the
// design names, and answers the modal windows that the commands open.
//
//   Usage: client_driver admin|stock
//
// Commands that act run posted on the event loop, so a command that opens a modal window
// (a dialog, a message box, the input prompt) does not block the driver:
//   do click NAME          presses button NAME of the modal window, else of the main window
//   do menu NAME           chooses menu item NAME of the main window
//   do key KEY             presses Return, Escape or Tab on the focused widget
//   do type TEXT           types TEXT key by key into the focused widget
//   do close               closes the modal window as its close box does
//     -> "done" when the action has finished, or "modal DESCRIPTION" when a modal window that
//        was not there before is shown first (the action then goes on inside it)
//   wait                   -> "done" once every action has finished and no modal window is
//                             shown, else "modal DESCRIPTION" as soon as one is shown
// Reading and writing at once:
//   modal                  -> "none", "box TEXT" (a message box), "form CAPTION" (a dialog)
//   box                    -> the message box's "box TEXT", answering it with its default button
//   focus                  -> the design name of the focused widget
//   set NAME TEXT          writes an edit of the modal window, else of the main window -> "ok"
//   get NAME               -> the edit's text
//   grid                   -> the grid: cells separated by " | ", rows by " / "
//   row N                  selects grid row N -> "ok"
//   cell C R TEXT          writes a grid cell (a marker that a reload would overwrite) -> "ok"
//   connected              -> "yes" or "no"
//   status                 -> the connection as the status bar shows it
//   waitcell C R TEXT      -> "ok" once cell (C, R) holds TEXT, or "timeout GRID"
// Measuring (the benchmark):
//   arm C R TEXT           remembers the moment cell (C, R) comes to hold TEXT -> "ok"
//   when                   -> "ok NS", the CLOCK_MONOTONIC time of that moment in nanoseconds,
//                             once it happened, or "timeout"
//   modify PARTNO FIELD R8 calls ModifyPart directly with one field and a price value
//                          -> "ok NS NS", the moments the call began and returned
//   bare N                 N round trips of GetPart for a part that does not exist -> "ok NS"
//   getall                 one GetAll of every field, the rows thrown away -> "ok NS"
//   click NAME             presses button NAME of the main window and waits for its handler
//                          -> "ok NS", the nanoseconds from the press to the table shown again
//   count                  -> the status bar's count of parts ("3 parts, 1 low on stock")
//   quit                   closes the main window, which ends the program -> "ok"
// At the end of its input the driver closes the main window. Every wait is bounded (30 s).
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "clients/admin/MainForm.h"
#include "clients/common/PartClientWindow.h"
#include "clients/stock/MainForm.h"
#include "platform/automation/bstr.h"
#include "platform/rpc/apartment.h"
#include "platform/com/exception.h"
#include "platform/gui/application.h"
#include "platform/gui/button.h"
#include "platform/gui/edit.h"
#include "platform/gui/error_display.h"
#include "platform/gui/main_menu.h"

namespace {

constexpr int kPollMs = 2;
constexpr int kWaitMs = 30000;

// The same apartment as the client programs make.
const bool kApartmentHooks = [] {
  TApplication::AddInitProc([] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  });
  TApplication::AddExitProc(ExitStage::kAfterFreeingForms, [] { CoUninitialize(); });
  return true;
}();

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Answer(const std::string& line) {
  std::string out = line;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string Describe(QWidget* modal) {
  if (!modal) return "none";
  if (auto* box = qobject_cast<QMessageBox*>(modal)) return "box " + box->text().toStdString();
  return "form " + modal->windowTitle().toStdString();
}

QWidget* VisibleModal() {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal->isVisible() ? modal : nullptr;
}

// Polls condition every few milliseconds until it gives an answer or the bound passes.
void AnswerWhen(std::function<std::optional<std::string>()> condition, std::string onTimeout) {
  auto* timer = new QTimer;
  const int64_t deadline = MonotonicNs() + int64_t{kWaitMs} * 1000000;
  timer->setInterval(kPollMs);
  QObject::connect(timer, &QTimer::timeout, [timer, condition, onTimeout, deadline] {
    std::optional<std::string> answer = condition();
    if (!answer && MonotonicNs() > deadline) answer = onTimeout;
    if (!answer) return;
    timer->stop();
    timer->deleteLater();
    Answer(*answer);
  });
  timer->start();
}

class Driver {
 public:
  Driver(TForm* form, TStringGrid* grid, Vantoro_TLB::TPartServer* partServer, OleVariant fields)
      : form_(form), grid_(grid), partServer_(partServer), fields_(std::move(fields)),
        input_(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&input_, &QSocketNotifier::activated, [this] { ReadInput(); });
    QAbstractItemModel* model = qobject_cast<QTableWidget*>(grid_->Widget())->model();
    QObject::connect(model, &QAbstractItemModel::dataChanged, [this] { CheckArmed(); });
  }

 private:
  void ReadInput() {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input_.setEnabled(false);
      QTimer::singleShot(0, [this] { form_->Close(); });
      return;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // A command the driver cannot carry out is answered, not shown: the test reads it.
      try {
        Execute(line);
      } catch (const std::exception& failure) {
        Answer(std::string("error ") + failure.what());
      }
    }
  }

  // The window a command acts on: the modal one when there is one, else the main window.
  QWidget* Target() const {
    QWidget* modal = VisibleModal();
    return modal ? modal : form_->Window();
  }

  template <class T>
  T* Find(const std::string& name) const {
    return Target()->findChild<T*>(QString::fromStdString(name));
  }

  std::string GridText() const {
    std::string out;
    for (int r = 0; r < grid_->RowCount(); ++r) {
      if (r) out += " / ";
      for (int c = 0; c < grid_->ColCount(); ++c) out += (c ? " | " : "") + grid_->Cells(c, r);
    }
    return out;
  }

  bool CellIs(int col, int row, const std::string& text) const {
    return col < grid_->ColCount() && row < grid_->RowCount() && grid_->Cells(col, row) == text;
  }

  void CheckArmed() {
    if (armed_ && !armedAt_ && CellIs(armedCol_, armedRow_, armedText_)) armedAt_ = MonotonicNs();
  }

  // Runs action posted on the event loop and answers how it went.
  void Post(std::function<void()> action) {
    auto finished = std::make_shared<bool>(false);
    QWidget* before = VisibleModal();
    ++outstanding_;
    QTimer::singleShot(0, [this, action, finished] {
      Guarded(action);
      *finished = true;
      --outstanding_;
    });
    AnswerWhen(
        [finished, before]() -> std::optional<std::string> {
          if (*finished) return "done";
          QWidget* modal = VisibleModal();
          if (modal && modal != before) return "modal " + Describe(modal);
          return std::nullopt;
        },
        "timeout");
  }

  void Act(std::istringstream& in, const std::string& rest) {
    std::string verb, name;
    in >> verb;
    if (verb == "click" && in >> name) {
      Post([this, name] {
        auto* button = Find<QAbstractButton>(name);
        if (!button) throw Exception("no button " + name);
        if (auto* control = dynamic_cast<TButton*>(TControl::FromWidget(button)))
          control->Click();
        else
          button->click();
      });
    } else if (verb == "menu" && in >> name) {
      Post([this, name] {
        auto* item = dynamic_cast<TMenuItem*>(form_->FindComponent(name));
        if (!item) throw Exception("no menu item " + name);
        item->Click();
      });
    } else if (verb == "key" && in >> name) {
      const Qt::Key key = name == "Return" ? Qt::Key_Return : name == "Escape" ? Qt::Key_Escape : Qt::Key_Tab;
      Post([this, key] {
        QWidget* target = Target();
        QWidget* focused = target->focusWidget() ? target->focusWidget() : target;
        QTest::keyClick(focused, key);
      });
    } else if (verb == "type") {
      const std::string text = rest.size() > 8 ? rest.substr(8) : "";
      Post([this, text] {
        QWidget* target = Target();
        QTest::keyClicks(target->focusWidget() ? target->focusWidget() : target, QString::fromStdString(text));
      });
    } else if (verb == "close") {
      Post([this] { Target()->close(); });
    } else {
      Answer("bad " + rest);
    }
  }

  void Execute(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    // The text argument is everything after the fixed words and one blank, blanks included.
    auto textAfter = [&](int words) {
      size_t pos = 0;
      for (int i = 0; i < words && pos != std::string::npos; ++i) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) ++pos;
      }
      return pos == std::string::npos ? std::string() : line.substr(pos);
    };
    int col = 0, row = 0;
    std::string name;
    if (command == "do") {
      Act(in, line);
    } else if (command == "wait") {
      AnswerWhen(
          [this]() -> std::optional<std::string> {
            if (QWidget* modal = VisibleModal()) return "modal " + Describe(modal);
            if (outstanding_ == 0) return "done";
            return std::nullopt;
          },
          "timeout");
    } else if (command == "modal") {
      Answer(Describe(VisibleModal()));
    } else if (command == "box") {
      auto* box = qobject_cast<QMessageBox*>(VisibleModal());
      if (!box) {
        Answer("none");
        return;
      }
      const std::string shown = Describe(box);
      if (QPushButton* button = box->defaultButton())
        button->click();
      else
        box->done(0);
      Answer(shown);
    } else if (command == "focus") {
      QWidget* focused = Target()->focusWidget();
      Answer(focused ? focused->objectName().toStdString() : "");
    } else if (command == "set" && in >> name) {
      auto* edit = Find<QLineEdit>(name);
      if (!edit) return Answer("no edit " + name);
      if (auto* control = dynamic_cast<TEdit*>(TControl::FromWidget(edit)))
        control->SetText(textAfter(2));
      else
        edit->setText(QString::fromStdString(textAfter(2)));
      Answer("ok");
    } else if (command == "get" && in >> name) {
      auto* edit = Find<QLineEdit>(name);
      Answer(edit ? edit->text().toStdString() : "no edit " + name);
    } else if (command == "grid") {
      Answer(GridText());
    } else if (command == "row" && in >> row) {
      grid_->SetRow(row);
      Answer("ok");
    } else if (command == "cell" && in >> col >> row) {
      grid_->SetCells(col, row, textAfter(3));
      Answer("ok");
    } else if (command == "connected") {
      Answer(partServer_->Connected() ? "yes" : "no");
    } else if (command == "status") {
      auto* window = dynamic_cast<TPartClientWindow*>(form_);
      Answer(window ? window->ConnectionText() : "no status bar");
    } else if (command == "waitcell" && in >> col >> row) {
      const std::string text = textAfter(3);
      AnswerWhen([this, col, row, text]() -> std::optional<std::string> {
        if (CellIs(col, row, text)) return "ok";
        return std::nullopt;
      }, "timeout " + std::to_string(col) + " " + std::to_string(row));
    } else if (command == "arm" && in >> col >> row) {
      armed_ = true;
      armedCol_ = col;
      armedRow_ = row;
      armedText_ = textAfter(3);
      armedAt_ = 0;
      Answer("ok");
    } else if (command == "when") {
      AnswerWhen([this]() -> std::optional<std::string> {
        if (!armedAt_) return std::nullopt;
        armed_ = false;
        return "ok " + std::to_string(armedAt_);
      }, "timeout");
    } else if (command == "modify" && in >> name) {
      int32_t field = 0;
      double value = 0;
      if (!(in >> field >> value)) return Answer("bad " + line);
      OleVariant fields = OleVariant::CreateArray(0, 0, VT_I4);
      fields.PutElement(0, OleVariant(field));
      OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
      values.PutElement(0, OleVariant(value));
      const int64_t start = MonotonicNs();
      partServer_->ModifyPart(BStr::FromAnsi(name), fields, values);
      Answer("ok " + std::to_string(start) + " " + std::to_string(MonotonicNs()));
    } else if (command == "bare" && in >> row) {
      const BStr nothing(u"no such part");
      const int64_t start = MonotonicNs();
      for (int i = 0; i < row; ++i) partServer_->GetPart(nothing, fields_);
      Answer("ok " + std::to_string(MonotonicNs() - start));
    } else if (command == "getall") {
      OleVariant every = OleVariant::CreateArray(0, 4, VT_I4);
      for (LONG i = 0; i <= 4; ++i) every.PutElement(i, OleVariant(static_cast<int32_t>(i)));
      const int64_t start = MonotonicNs();
      const OleVariant rows = partServer_->GetAll(every);
      Answer("ok " + std::to_string(MonotonicNs() - start) + " " + std::to_string(rows.HighBound() - rows.LowBound() + 1));
    } else if (command == "click" && in >> name) {
      auto* button = dynamic_cast<TButton*>(TControl::FromWidget(Find<QPushButton>(name)));
      if (!button) return Answer("no button " + name);
      const int64_t start = MonotonicNs();
      button->Click();  // a failure is answered as an error, not shown
      // The table drawn with its new rows: what the user waits for.
      if (auto* window = dynamic_cast<TPartClientWindow*>(form_)) window->PartTable()->viewport()->repaint();
      Answer("ok " + std::to_string(MonotonicNs() - start));
    } else if (command == "count") {
      auto* window = dynamic_cast<TPartClientWindow*>(form_);
      Answer(window ? window->CountText() : "no status bar");
    } else if (command == "quit") {
      Answer("ok");
      QTimer::singleShot(0, [this] { form_->Close(); });
    } else {
      Answer("bad " + line);
    }
  }

  TForm* form_;
  TStringGrid* grid_;
  Vantoro_TLB::TPartServer* partServer_;
  OleVariant fields_;
  QSocketNotifier input_;
  std::string buffer_;
  int outstanding_ = 0;
  bool armed_ = false;
  int armedCol_ = 0, armedRow_ = 0;
  std::string armedText_;
  int64_t armedAt_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  (void)kApartmentHooks;
  const std::string kind = argc == 2 ? argv[1] : "";
  if (kind != "admin" && kind != "stock") {
    std::fprintf(stderr, "usage: client_driver admin|stock\n");
    return 2;
  }
  std::unique_ptr<Driver> driver;
  try {
    Application.Initialize(argc, argv);
    if (kind == "admin") {
      Application.CreateForm(Keldrin::frmMain);
      driver = std::make_unique<Driver>(Keldrin::frmMain, Keldrin::frmMain->StringGrid1, Keldrin::frmMain->PartServer1,
                                        Keldrin::frmMain->FFieldNumbers());
    } else {
      Application.CreateForm(Quorvel::frmMain);
      driver = std::make_unique<Driver>(Quorvel::frmMain, Quorvel::frmMain->StringGrid1, Quorvel::frmMain->PartServer1,
                                        Quorvel::frmMain->FFieldNumbers());
    }
  } catch (const std::exception& failure) {
    ShowApplicationError(failure);
    Application.Finalize();
    return 1;
  }
  Application.Run();
  driver.reset();
  Application.Finalize();
  return 0;
}
