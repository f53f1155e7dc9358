// Closing the part server's window while clients hold objects: the COM server's question, driven
// through the real window and its Close button, with the object count raised as living objects
// would raise it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "platform/frame/com_server_count.h"
#include "platform/gui/application.h"
#include "platform/server_startup/com_server.h"
#include "server/MainForm.h"

namespace {

// The Qt application of these tests. The application object is not initialised, so the COM
// server's start-up (which would register this test program) never runs; its closing question,
// a terminate procedure, does.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "server_closing_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    Application.Finalize();
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What the question looked like, and the answer the test gives it.
struct Question {
  int shown = 0;
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool noIsDefault = false;
};

// Answers the next message box with button, recording it; gives up after a bounded wait.
void AnswerNextBox(Question& question, QMessageBox::StandardButton button) {
  auto* timer = new QTimer;
  auto rounds = std::make_shared<int>(0);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, rounds, &question, button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box && ++*rounds < 1000) return;
    timer->stop();
    timer->deleteLater();
    if (!box) return;
    ++question.shown;
    question.caption = box->windowTitle();
    question.text = box->text();
    question.icon = box->icon();
    question.noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
    QTest::mouseClick(box->button(button), Qt::LeftButton);
  });
  timer->start();
}

class ClosingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application.CreateForm(Form1);
    ASSERT_EQ(Application.MainForm(), Form1);
    Form1->Show();
  }
  void TearDown() override {
    while (counted_ > 0) {
      CountComServerObject(TObjectCountChange::Destroyed);
      --counted_;
    }
    delete Form1;
    EXPECT_EQ(ComServerObjectCount(), 0);
  }

  // As an object that a client holds would.
  void ObjectAlive() {
    CountComServerObject(TObjectCountChange::Created);
    ++counted_;
  }

  void ClickClose() { QTest::mouseClick(Form1->btnClose->Widget(), Qt::LeftButton); }

  int counted_ = 0;
};

TEST_F(ClosingTest, WhileObjectsAreAliveTheQuestionComesNoKeepsTheServerAndYesEndsIt) {
  ObjectAlive();
  ASSERT_EQ(ComServer().ObjectCount(), 1);
  Question question;
  AnswerNextBox(question, QMessageBox::No);
  ClickClose();
  ASSERT_EQ(question.shown, 1);
  EXPECT_EQ(question.caption.toStdString(), "COM Server Warning");
  EXPECT_EQ(question.text.toStdString(),
            "There are still active COM objects in this application.  One or more clients may have references to "
            "these objects, so manually closing this application may cause those client application(s) to fail.\n\n"
            "Are you sure you want to close this application?");
  EXPECT_EQ(question.icon, QMessageBox::Warning);
  EXPECT_TRUE(question.noIsDefault);
  EXPECT_FALSE(Application.Terminated()) << "No keeps the server running";
  EXPECT_TRUE(Form1->Visible()) << "No leaves the window open";

  AnswerNextBox(question, QMessageBox::Yes);
  ClickClose();
  EXPECT_EQ(question.shown, 2);
  EXPECT_TRUE(Application.Terminated()) << "Yes ends the program";
}

TEST_F(ClosingTest, WithNoObjectsAliveClosingEndsWithoutAQuestion) {
  ASSERT_EQ(ComServer().ObjectCount(), 0);
  // A box would hold the click until this watcher answers it, so when the click returns, a box
  // that came has been counted.
  int boxes = 0;
  QTimer watcher;
  watcher.setInterval(10);
  QObject::connect(&watcher, &QTimer::timeout, [&boxes] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ++boxes;
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    }
  });
  watcher.start();
  ClickClose();
  watcher.stop();
  EXPECT_EQ(boxes, 0) << "nothing to ask when no client holds an object";
  EXPECT_TRUE(Application.Terminated());
}

}  // namespace
