// A program for the tests that need a process of their own. Its first argument names what it
// does; it reports on standard output, one "key=value" line per fact.
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/error_display.h"
#include "platform/gui/input_query.h"
#include "platform/gui/testing/test_forms.h"

namespace {

void Report(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

// Boxes without a display go to standard error and take their default answers.
int Headless() {
  const char* env = std::getenv("QT_QPA_PLATFORM");
  Report("platform", QGuiApplication::platformName().toStdString());
  Report("environment", env ? env : "unset");
  const int answer = MessageBox(
      "There are still active COM objects in this application.\r\n\r\nAre you sure you want to close this application?",
      "COM Server Warning", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TASKMODAL);
  Report("answer", std::to_string(answer));
  ShowErrorDisplay("'abc' is not a valid integer value");
  std::string value = "5";
  const bool ok = InputQuery("Use Part", "How many would you like to relieve from stock?", value);
  Report("input", std::string(ok ? "true" : "false") + " " + value);
  return 0;
}

// The main form's close box ends Run.
int RunUntilMainFormCloses() {
  TTestDialog* form = nullptr;
  Application.CreateForm(form);
  Report("main", Application.MainForm() == form ? "first form" : "other");
  QTimer::singleShot(0, [form] { form->Window()->close(); });
  Application.Run();
  Report("terminated", Application.Terminated() ? "true" : "false");
  return 0;
}

// A terminate procedure that says no keeps the program running; the second close ends it.
int TerminateVetoed() {
  int asked = 0;
  TApplication::AddTerminateProc([&asked] { return ++asked > 1; });
  TTestDialog* form = nullptr;
  Application.CreateForm(form);
  QTimer::singleShot(0, [form, &asked] {
    form->Close();
    Report("after first close", Application.Terminated() ? "ended" : "running");
    QTimer::singleShot(0, [form] { form->Close(); });
  });
  Application.Run();
  Report("asked", std::to_string(asked));
  return 0;
}

// A quit ends Run without asking anyone, even while the main form would refuse to close.
int QuitWithoutAsking() {
  int asked = 0;
  TApplication::AddTerminateProc([&asked] {
    ++asked;
    return true;
  });
  TTestDialog* form = nullptr;
  Application.CreateForm(form);
  form->OnCloseQuery = [](TObject*, bool& canClose) { canClose = false; };
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  Application.Run();
  Report("asked", std::to_string(asked));
  return 0;
}

// A posted quit ends a modal form with mrCancel and then Run.
int PostQuitDuringModal() {
  TMainTest* main = nullptr;
  Application.CreateForm(main);
  QTimer::singleShot(0, [] {
    auto dialog = TForm::Create<TTestDialog>();
    QTimer::singleShot(0, [] { Application.PostQuit(); });
    Report("modal", std::to_string(dialog->ShowModal()));
  });
  Application.Run();
  Report("terminated", Application.Terminated() ? "true" : "false");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  Application.Initialize(argc, argv);
  // No scenario may outlive its test.
  QTimer::singleShot(20000, [] { std::_Exit(3); });
  int rc = 2;
  if (what == "headless") rc = Headless();
  else if (what == "run-close") rc = RunUntilMainFormCloses();
  else if (what == "terminate-vetoed") rc = TerminateVetoed();
  else if (what == "quit") rc = QuitWithoutAsking();
  else if (what == "postquit-modal") rc = PostQuitDuringModal();
  Application.Finalize();
  return rc;
}
