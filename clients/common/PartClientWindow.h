// TPartClientWindow: the base of both clients' TfrmMain, which holds what the two windows share:
// PartServer1's design settings, the grid view from FormCreate to the window's end, and the
// handlers FormCreate, btnConnectClick, Exit1Click, PartServer1Add, PartServer1Delete and
// PartServer1Modify. It has no component fields: each window keeps its own design, fields (in
// their declared order) and its own commands, and hands the shared handlers its components with
// UseComponents.
//
// The design settings of PartServer1, which has no widget in the design file: the name
// "PartServer1", AutoConnect false, ConnectKind ckRunningOrNew, RemoteMachineName empty, and the
// handlers PartServer1Add, PartServer1Delete and PartServer1Modify.
//
// What the user sees of the grid is a table over the grid view's model through a sort and filter
// proxy (PartTableModel.h); StringGrid1 stays the window's grid, in the server's order, and is
// kept hidden under it. The selection is one: choosing a row in the table makes it the grid's
// current row and the other way round, so every command still reads the grid's Row. Above the
// table a filter box (Ctrl+F) and "Low stock only"; below, a status bar with the number of parts
// shown, how many are low, and the server the component is connected to, or "Disconnected" once
// a call has found the server gone (the component then lets go of it, and the next Connect or
// command reaches a new one). F5 reloads; Enter or a double-click runs the window's main
// command; a right-click on a row offers the window's commands.
//
// Ownership and threads: the window owns PartServer1 (as its component) and this base owns the
// grid view, which holds plain references to the grid and PartServer1. The base is destroyed
// after the window's own destructor and before its components are freed, so the grid view goes
// first and no event reaches it afterwards. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clients/common/PartGridView.h"
#include "contract/Vantoro_TLB_client.h"
#include "platform/automation/ole_variant.h"
#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/main_menu.h"
#include "platform/gui/string_grid.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTableView;
class TPartTableProxy;

class TPartClientWindow : public TForm {
 public:
  ~TPartClientWindow() override;

  // The field array of the grid view (PartGridView.h), also the field array the admin client
  // sends with AddPart, GetPart and ModifyPart. Exists from FormCreate on; EInvalidOperation
  // naming the window before.
  const OleVariant& FFieldNumbers() const;

  // Builds the grid view and with it FFieldNumbers.
  void FormCreate(TObject* Sender);
  // Sets RemoteMachineName from a non-empty Server edit, connects (nothing when connected),
  // reloads the grid and enables the Edit menu.
  void btnConnectClick(TObject* Sender);
  void Exit1Click(TObject* Sender);

  // The grid view (clients/common/PartGridView.h); each does nothing before FormCreate.
  void RefreshGrid();
  void PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues);
  void PartServer1Delete(TObject* Sender, OleVariant& PartNumber);
  void PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                         const OleVariant& varValues);

  // The table the user sees, its proxy and the controls around it (tests, the renderer).
  QTableView* PartTable() const { return table_; }
  TPartTableProxy* PartProxy() const { return proxy_; }
  QLineEdit* FilterEdit() const { return filterEdit_; }
  QCheckBox* LowStockOnlyBox() const { return lowOnly_; }
  // The status bar's two texts: the counts, and the connection.
  std::string CountText() const;
  std::string ConnectionText() const;
  // The commands of the right-click menu, in order (F5's Reload last).
  std::vector<QAction*> RowMenuActions() const;

  // Keeps the table's column widths and sort order from one run to the next in the group name
  // of the file windows.ini in the system's directory below the user's XDG config directory:
  // reads them now, writes them when the window goes. Without a saved layout the columns fit
  // their content at the first reload. The programs call it; tests and tools that make windows
  // leave the user's file alone unless they ask.
  void RememberLayout(const std::string& name);
  // What the program's own window has beyond its design: it can be resized from its designed
  // size up, remembers its layout (RememberLayout(program)), has the program's icon, and a Help
  // menu whose About... names the program, what it is and the system's version.
  void SetUpAsProgram(const std::string& program, const std::string& description);
  // The text About... shows.
  std::string AboutText() const { return aboutText_; }

  // The file RememberLayout uses.
  static std::string LayoutFile();

 protected:
  // shown: the fields the window's grid shows.
  TPartClientWindow(const FormDesign& design, TShownFields shown);

  // Makes PartServer1, owned by this window, with its design settings.
  Vantoro_TLB::TPartServer* CreatePartServer1();
  // Registers the shared handlers and names the window's components they use; called by the
  // window's constructor once its fields are bound. The components belong to the window.
  void UseComponents(TStringGrid* grid, Vantoro_TLB::TPartServer* partServer, TEdit* serverEdit, TMenuItem* editMenu);
  // The window's commands: openCommand runs on Enter and double-click in the table; rowCommands
  // make the right-click menu.
  void UseCommands(TMenuItem* openCommand, std::vector<TMenuItem*> rowCommands);

 private:
  TShownFields shown_;
  TStringGrid* grid_ = nullptr;
  Vantoro_TLB::TPartServer* partServer_ = nullptr;
  TEdit* serverEdit_ = nullptr;
  TMenuItem* editMenu_ = nullptr;
  std::unique_ptr<TPartGridView> view_;

  void BuildTable(QWidget* panel);
  void TableCurrentChanged();
  void GridCurrentChanged();
  void UpdateStatus();
  void ShowRowMenu(const QPoint& where);

  QTableView* table_ = nullptr;     // owned by the window
  TPartTableProxy* proxy_ = nullptr;  // owned by the table
  QLineEdit* filterEdit_ = nullptr;
  QCheckBox* lowOnly_ = nullptr;
  QLabel* countLabel_ = nullptr;
  QLabel* connectionLabel_ = nullptr;
  QAction* reload_ = nullptr;
  TMenuItem* openCommand_ = nullptr;
  std::vector<TMenuItem*> rowCommands_;
  bool syncing_ = false;
  bool lost_ = false;
  bool fitted_ = false;
  std::vector<int> widths_;
  std::string layoutName_;
  std::string aboutText_;
  void SaveLayout() const;
};
