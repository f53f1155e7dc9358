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
// Ownership and threads: the window owns PartServer1 (as its component) and this base owns the
// grid view, which holds plain references to the grid and PartServer1. The base is destroyed
// after the window's own destructor and before its components are freed, so the grid view goes
// first and no event reaches it afterwards. Main thread only.
#pragma once

#include <memory>

#include "clients/common/PartGridView.h"
#include "contract/Vantoro_TLB_client.h"
#include "platform/automation/ole_variant.h"
#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/main_menu.h"
#include "platform/gui/string_grid.h"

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

 protected:
  // shown: the fields the window's grid shows.
  TPartClientWindow(const FormDesign& design, TShownFields shown);

  // Makes PartServer1, owned by this window, with its design settings.
  Vantoro_TLB::TPartServer* CreatePartServer1();
  // Registers the shared handlers and names the window's components they use; called by the
  // window's constructor once its fields are bound. The components belong to the window.
  void UseComponents(TStringGrid* grid, Vantoro_TLB::TPartServer* partServer, TEdit* serverEdit, TMenuItem* editMenu);

 private:
  TShownFields shown_;
  TStringGrid* grid_ = nullptr;
  Vantoro_TLB::TPartServer* partServer_ = nullptr;
  TEdit* serverEdit_ = nullptr;
  TMenuItem* editMenu_ = nullptr;
  std::unique_ptr<TPartGridView> view_;
};
