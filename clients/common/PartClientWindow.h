// TPartClientWindow: what both clients' TfrmMain share besides the grid's content. Each window
// holds one and forwards to it: the making of PartServer1 with its design settings, the grid
// view's life from FormCreate to the window's end, the Connect command, and the handlers of
// PartServer1's events. Each window keeps its own design, fields and handlers; only their
// bodies live here.
//
// The design settings of PartServer1, which has no widget in the design file: the name
// "PartServer1", AutoConnect false, ConnectKind ckRunningOrNew, RemoteMachineName empty, and
// the window's handlers PartServer1Add, PartServer1Delete and PartServer1Modify.
//
// Ownership and threads: the window owns this object and PartServer1 (as its component); the
// object owns the grid view and holds a plain reference to the window, which must outlive it.
// The window destroys the grid view first (DestroyGridView) so that no event reaches a view
// whose grid is being freed. Main thread only.
#pragma once

#include <memory>

#include "clients/common/PartGridView.h"
#include "clients/common/PartServerProxy.h"
#include "platform/automation/ole_variant.h"
#include "platform/vcl/edit.h"
#include "platform/vcl/form.h"
#include "platform/vcl/main_menu.h"
#include "platform/vcl/string_grid.h"

class TPartClientWindow {
 public:
  explicit TPartClientWindow(TForm& window) : window_(window) {}
  TPartClientWindow(const TPartClientWindow&) = delete;
  TPartClientWindow& operator=(const TPartClientWindow&) = delete;

  // Makes the window's PartServer1, owned by window, with its design settings; its events call
  // the window's handlers PartServer1Add, PartServer1Delete and PartServer1Modify.
  template <class Window>
  static Vantoro_TLB::TPartServer* CreatePartServer1(Window& window);

  // Builds the grid view over grid and partServer (the window's FormCreate), and with it the
  // field array.
  void CreateGridView(TStringGrid& grid, Vantoro_TLB::TPartServer& partServer, TShownFields shown);
  // Frees the grid view; the handlers do nothing afterwards.
  void DestroyGridView() { view_.reset(); }

  // The grid view's field array; EInvalidOperation naming the window before CreateGridView.
  const OleVariant& FieldNumbers() const;

  // The Connect command: sets RemoteMachineName from a non-empty Server edit, connects (nothing
  // when connected), reloads the grid and enables the Edit menu.
  void Connect(const TEdit& ecServer, Vantoro_TLB::TPartServer& partServer, TMenuItem& editMenu);

  // The grid view's reload and event handlers; each does nothing without a grid view.
  void RefreshGrid();
  void PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues);
  void PartServer1Delete(TObject* Sender, OleVariant& PartNumber);
  void PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                         const OleVariant& varValues);

 private:
  static Vantoro_TLB::TPartServer* CreateUnboundPartServer1(TForm& window);

  TForm& window_;
  std::unique_ptr<TPartGridView> view_;
};

template <class Window>
Vantoro_TLB::TPartServer* TPartClientWindow::CreatePartServer1(Window& window) {
  Vantoro_TLB::TPartServer* const server = CreateUnboundPartServer1(window);
  server->OnAdd = [&window](TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
    window.PartServer1Add(Sender, varFields, varValues);
  };
  server->OnDelete = [&window](TObject* Sender, OleVariant& PartNumber) { window.PartServer1Delete(Sender, PartNumber); };
  server->OnModify = [&window](TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                               const OleVariant& varValues) {
    window.PartServer1Modify(Sender, PartNumber, varFields, varValues);
  };
  return server;
}
