// The admin window's table over real part server objects in this process: sorting and
// filtering what the grid holds, the selection shared by table and grid across every event, the
// status bar, the keys and the right-click menu, and what happens when the server goes away.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QSettings>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/admin/MainForm.h"
#include "clients/admin/PartForm.h"
#include "clients/common/PartTableModel.h"
#include "clients/common/client_test_support.h"
#include "clients/common/testing/table_window_fixture.h"
#include "clients/common/testing/window_test_support.h"
#include "platform/com/hresult.h"
#include "platform/remote/known_machines.h"
#include "platform/settings/command_line.h"

namespace {

using clienttest::CountingPartServer;
using clienttest::FieldArray;
using clienttest::VariantArray;
using Keldrin::TfrmMain;
using Keldrin::TfrmPart;
using windowtest::ModalRecorder;
using windowtest::WhenDialog;

// A config directory of the test's own as XDG_CONFIG_HOME, for what the window reads and writes
// there; the variable is put back and the directory removed at the end.
class TempConfigHome {
 public:
  explicit TempConfigHome(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "no temporary directory";
    const char* before = std::getenv("XDG_CONFIG_HOME");
    if (before) before_ = before;
    hadBefore_ = before != nullptr;
    setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~TempConfigHome() {
    if (hadBefore_) setenv("XDG_CONFIG_HOME", before_.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string before_;
  bool hadBefore_ = false;
};

class AdminTableTest : public clienttest::TableWindowFixture<TfrmMain> {
 protected:
  void AddParts() override {
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
    AddPart(server_.get(), "C-3", "Washer", 3, 100, 10);
  }

  std::string TableCurrent() {
    const QModelIndex current = Table().currentIndex();
    const bool selected = Table().selectionModel()->isRowSelected(current.row(), QModelIndex());
    return current.isValid() && selected ? current.sibling(current.row(), 0).data().toString().toStdString() : "";
  }
  std::string GridCurrent() { return form_->StringGrid1->Cells(0, form_->StringGrid1->Row()); }
  void SelectInTable(int row) { Table().setCurrentIndex(Table().model()->index(row, 0)); }
  // A closed dialog may leave no window active; the window's keys need it active.
  void Activate() {
    QApplication::setActiveWindow(form_->Window());
    Table().setFocus();
  }
  void Key(int key) {
    Activate();
    QTest::keyClick(&Table(), static_cast<Qt::Key>(key));
  }

};

TEST_F(AdminTableTest, TheTableShowsTheGridSortedAndFilteredAndTheStatusBarCountsIt) {
  EXPECT_EQ(form_->ConnectionText(), "Not connected");
  form_->btnConnect->Click();
  EXPECT_FALSE(form_->StringGrid1->Widget()->isVisible()) << "the grid is kept under the table";
  EXPECT_TRUE(Table().isVisible());
  EXPECT_EQ(Shown(), "A-1 B-2 C-3");
  EXPECT_EQ(form_->CountText(), "3 parts, 1 low on stock");
  EXPECT_EQ(form_->ConnectionText(), "Connected to this computer");

  Table().horizontalHeader()->setSortIndicator(3, Qt::DescendingOrder);  // a click on "On Hand"
  EXPECT_EQ(Shown(), "C-3 B-2 A-1");
  EXPECT_EQ(form_->StringGrid1->Cells(0, 1), "A-1") << "the grid keeps the server's order";

  QTest::keyClick(&Table(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), form_->FilterEdit()) << "Ctrl+F goes to the filter";
  QTest::keyClicks(form_->FilterEdit(), "WASH");
  EXPECT_EQ(Shown(), "C-3");
  EXPECT_EQ(form_->CountText(), "1 of 3 parts, 1 low on stock");
  form_->FilterEdit()->clear();
  form_->LowStockOnlyBox()->setChecked(true);
  EXPECT_EQ(Shown(), "A-1");
  // A part brought below its level by another client appears at once.
  other_->UsePart(BStr(u"C-3"), 95);
  EXPECT_EQ(Shown(), "A-1 C-3") << "sorted by on hand, descending";
  EXPECT_EQ(form_->CountText(), "2 of 3 parts, 2 low on stock");
}

TEST_F(AdminTableTest, TheSelectedPartStaysSelectedInTableAndGridAcrossEveryEvent) {
  form_->btnConnect->Click();
  Table().horizontalHeader()->setSortIndicator(3, Qt::AscendingOrder);
  SelectInTable(1);  // B-2, grid row 2
  EXPECT_EQ(GridCurrent(), "B-2");
  EXPECT_EQ(form_->StringGrid1->Row(), 2);
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"OnAdd", [&] { other_->AddPart(FieldArray({0, 3}), VariantArray({OleVariant("0-0"), OleVariant(int32_t{50})})); }},
      {"OnModify that moves it", [&] { other_->UsePart(BStr(u"B-2"), 24); }},
      {"OnModify of another part", [&] { other_->UsePart(BStr(u"C-3"), 1); }},
      {"OnDelete of a part above it", [&] { other_->DeletePart(BStr(u"A-1")); }},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(GridCurrent(), "B-2") << step.name;
    EXPECT_EQ(TableCurrent(), "B-2") << step.name;
  }
  EXPECT_EQ(Shown(), "B-2 0-0 C-3");
  // The grid's row, set by a program, selects the table's row too.
  form_->StringGrid1->SetRow(2);
  EXPECT_EQ(TableCurrent(), "C-3");
  // Row 0 holds the headings: no row of the table.
  form_->StringGrid1->SetRow(0);
  EXPECT_EQ(TableCurrent(), "");
}

TEST_F(AdminTableTest, KeysAndTheRightClickMenuRunTheWindowsCommands) {
  form_->btnConnect->Click();
  Table().horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
  SelectInTable(0);  // C-3
  std::vector<std::string> opened;
  auto record = [&](QWidget* window) {
    auto* dialog = dynamic_cast<TfrmPart*>(TForm::FormOf(window));
    ASSERT_NE(dialog, nullptr);
    opened.push_back(dialog->ecPartNumber->Text());
    windowtest::PressKey(dialog->ecPartNumber->Widget(), Qt::Key_Escape);
  };
  WhenDialog(record);
  windowtest::PressKey(&Table(), Qt::Key_Return);
  WhenDialog(record);
  Activate();
  // A click first, as the hand does: the press of a double-click alone selects nothing.
  const QPoint secondRow = Table().visualRect(Table().model()->index(1, 1)).center();
  QTest::mouseClick(Table().viewport(), Qt::LeftButton, {}, secondRow);
  QTest::mouseDClick(Table().viewport(), Qt::LeftButton, {}, secondRow);
  EXPECT_EQ(opened.size(), 2u) << "a double-click opened no dialog";
  WhenDialog(record);
  Key(Qt::Key_Insert);
  EXPECT_EQ(opened, (std::vector<std::string>{"C-3", "B-2", ""})) << "Enter and double-click edit, Ins inserts";

  const int calls = counting_->getAllCalls;
  Key(Qt::Key_F5);
  EXPECT_EQ(counting_->getAllCalls, calls + 1) << "F5 reloads";

  SelectInTable(0);
  Key(Qt::Key_Delete);
  EXPECT_EQ(Shown(), "B-2 A-1") << "Del deletes the selected part";
  // In the filter box, Del and Ins edit the text and leave the parts alone.
  Activate();
  QTest::keyClicks(form_->FilterEdit(), "-2");
  QTest::keyClick(form_->FilterEdit(), Qt::Key_Home);
  QTest::keyClick(form_->FilterEdit(), Qt::Key_Delete);
  EXPECT_EQ(form_->FilterEdit()->text().toStdString(), "2");
  EXPECT_EQ(Shown(), "B-2");
  form_->FilterEdit()->clear();
  EXPECT_EQ(Shown(), "B-2 A-1");

  std::vector<std::string> menu;
  for (QAction* action : form_->RowMenuActions()) menu.push_back(action->text().toStdString());
  EXPECT_EQ(menu, (std::vector<std::string>{"&Insert Part...", "&Edit Part...", "&Delete Part", "&Reload"}));
  EXPECT_EQ(form_->RowMenuActions()[1], form_->EditPart1->Action()) << "the menu's own commands";
}

TEST_F(AdminTableTest, AServerFoundGoneIsLetGoAndTheNextConnectReachesANewOne) {
  form_->btnConnect->Click();
  ASSERT_EQ(activations_, 1);
  counting_->getAllFailure = "The object invoked has disconnected from its clients.";
  counting_->getAllFailureCode = RPC_E_DISCONNECTED;
  {
    ModalRecorder boxes;
    Key(Qt::Key_F5);
    EXPECT_EQ(boxes.BoxTexts(), "The object invoked has disconnected from its clients.\n");
  }
  EXPECT_FALSE(form_->PartServer1->Connected()) << "the component kept the dead interface";
  EXPECT_EQ(form_->PartServer1->EventsConnection(), 0u);
  EXPECT_EQ(form_->ConnectionText(), "Disconnected");
  EXPECT_EQ(Shown(), "A-1 B-2 C-3") << "the last rows stay to be read";

  counting_->getAllFailure.clear();
  form_->btnConnect->Click();
  EXPECT_EQ(activations_, 2) << "Connect did not look for the server again";
  EXPECT_TRUE(form_->PartServer1->Connected());
  EXPECT_EQ(form_->ConnectionText(), "Connected to this computer");
  // The new connection hears events once: the old sink was let go.
  const int calls = counting_->getAllCalls;
  other_->AddPart(FieldArray({0}), VariantArray({OleVariant("D-4")}));
  EXPECT_EQ(counting_->getAllCalls, calls + 1);
  EXPECT_EQ(Shown(), "A-1 B-2 C-3 D-4");
}

TEST_F(AdminTableTest, OtherFailuresKeepTheConnection) {
  form_->btnConnect->Click();
  counting_->getAllFailure = "Server is tired.";
  {
    ModalRecorder boxes;
    Key(Qt::Key_F5);
    EXPECT_EQ(boxes.BoxTexts(), "Server is tired.\n");
  }
  EXPECT_TRUE(form_->PartServer1->Connected());
  EXPECT_EQ(form_->ConnectionText(), "Connected to this computer");
}

// The columns fit their content at the first reload, keep the user's widths over reloads, and
// the widths and the sort order come back in the next run from the user's config directory.
TEST_F(AdminTableTest, ColumnsFitTheirContentAndWidthsAndSortAreRememberedPerWindow) {
  TempConfigHome home("keldrin-layout");
  const std::string config = home.path();

  form_->RememberLayout("keldrin");
  // Wide enough for every column at its content's width.
  form_->SetBorderStyle(TFormBorderStyle::bsSizeable);
  form_->SetClientSize(900, 400);
  other_->ModifyPart(BStr(u"C-3"), FieldArray({fnDescription}),
                     VariantArray({OleVariant("Hex bolt M8 x 40 zinc plated")}));
  form_->btnConnect->Click();
  QHeaderView* header = Table().horizontalHeader();
  const int text = Table().fontMetrics().horizontalAdvance(Table().model()->index(2, 1).data().toString());
  EXPECT_GE(header->sectionSize(1), text) << "the description is cut";
  header->resizeSection(0, 123);  // as the user drags it
  header->setSortIndicator(3, Qt::DescendingOrder);
  other_->AddPart(FieldArray({0}), VariantArray({OleVariant("D-4")}));
  EXPECT_EQ(header->sectionSize(0), 123) << "a reload put the user's width back";
  const int description = header->sectionSize(1);
  form_.reset();
  EXPECT_TRUE(std::filesystem::exists(config + "/vantoro/windows.ini"));

  form_ = TForm::Create<TfrmMain>();
  form_->PartServer1->SetActivation(counting_->AsRunningObject());
  form_->RememberLayout("keldrin");
  form_->Show();
  form_->btnConnect->Click();
  EXPECT_EQ(Table().horizontalHeader()->sectionSize(0), 123);
  EXPECT_EQ(Table().horizontalHeader()->sectionSize(1), description);
  EXPECT_EQ(Table().horizontalHeader()->sortIndicatorSection(), 3);
  EXPECT_EQ(Shown(), "C-3 B-2 A-1 D-4") << "sorted by on hand, descending, as left";

  form_.reset();
}

// The program's own window: resizable from its designed size, its icon, Help > About.
TEST_F(AdminTableTest, TheProgramsWindowCanBeResizedAndHasAnIconAndAbout) {
  TempConfigHome home("keldrin-about");

  form_->SetUpAsProgram("keldrin", "The admin client.");
  EXPECT_EQ(form_->BorderStyle(), TFormBorderStyle::bsSizeable);
  form_->SetClientSize(640, 480);
  EXPECT_EQ(form_->ClientWidth(), 640);
  EXPECT_EQ(Table().width(), 640 - 2 * 6) << "the table follows the window";
  EXPECT_FALSE(form_->Window()->windowIcon().isNull());
  auto* help = form_->Window()->findChild<QMenu*>("Help1");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->title().toStdString(), "&Help");
  EXPECT_EQ(form_->AboutText().rfind(std::string("Keldrin ") + settings::VantoroVersion() + "\n", 0), 0u) << form_->AboutText();
  form_.reset();
}

// A machine name without a login, most often misspelt, names the machines that have one.
TEST_F(AdminTableTest, AMachineNameWithoutALoginNamesTheKnownMachines) {
  TempConfigHome home("keldrin-machines");
  const remote::RemotePaths paths = remote::RemotePaths::FromEnvironment();

  TOleActivation activation = counting_->AsRunningObject();
  activation.CoCreateInstanceEx = [](REFCLSID, IUnknown*, DWORD, COSERVERINFO*, DWORD, MULTI_QI*) {
    return E_ACCESSDENIED;
  };
  activation.ComputerName = [](std::string* name) {
    *name = "this-machine";
    return true;
  };
  form_->PartServer1->SetActivation(activation);
  struct Row {
    const char* name;
    std::vector<const char*> known;
    const char* typed;
    const char* shown;
  } rows[] = {
      {"misspelt", {"lab", "office"}, "labb",
       "The machine 'labb' is not known: there is no login for it. Known machines: lab, office (vantoro-remote list)."},
      {"none known", {}, "lab",
       "The machine 'lab' is not known: there is no login for it. No machine is known yet (vantoro-remote "
       "import-login stores one)."},
      {"known but refused", {"lab"}, "LAB", "Access is denied."},
  };
  for (const Row& row : rows) {
    remote::KnownMachines known;
    for (const char* name : row.known) {
      remote::KnownMachine m;
      m.name = name;
      m.address = std::string(name) + ".example.org";
      m.port = 47010;
      m.fingerprint = *remote::Fingerprint::Parse(std::string(64, 'a'));
      m.account = "alice";
      known.machines.push_back(m);
    }
    ASSERT_TRUE(remote::SaveKnownMachines(paths, known)) << row.name;
    ModalRecorder boxes;
    form_->ecServer->SetText(row.typed);
    form_->btnConnect->Click();
    EXPECT_EQ(boxes.BoxTexts(), std::string(row.shown) + "\n") << row.name;
    EXPECT_FALSE(form_->PartServer1->Connected());
  }
  form_.reset();
}

}  // namespace
