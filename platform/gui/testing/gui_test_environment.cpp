// The QApplication of the GUI tests, made once on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "platform/gui/application.h"
#include "platform/gui/testing/gui_test_support.h"

namespace {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Boxes must be real widgets that the tests answer, never lines on standard error.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for its whole life, so these are static
    // rather than locals of SetUp.
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    Application.Initialize(argc, argv);
  }
  void TearDown() override {
    // Finalize runs while the QApplication still exists, the reverse of the order in SetUp.
    Application.Finalize();
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

// Registered during static initialization, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

// Returns at once, so call it before opening the modal window, whose loop then runs the timer.
void WhenModal(std::function<void(QWidget* modal)> action) {
  auto* timer = new QTimer;
  auto attempts = std::make_shared<int>(0);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, attempts, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
      // Stopped before action runs, since action may spin an event loop in which the timer would
      // fire again.
      timer->stop();
      timer->deleteLater();
      action(modal);
      return;
    }
    if (++*attempts > 1000) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal window appeared";
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isModal()) continue;
        // A form's modal loop is ended through its modal result, other windows by hiding them.
        if (TForm* form = TForm::FormOf(w))
          form->SetModalResult(mrCancel);
        else
          w->hide();
      }
    }
  });
  timer->start();
}

void DrainEvents() {
  // Handling one event may post another, hence several rounds.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

bool WaitActive(QWidget* window) {
  window->activateWindow();
  return QTest::qWaitForWindowActive(window, 5000);
}
