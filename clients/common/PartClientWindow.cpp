#include "clients/common/PartClientWindow.h"

#include <string>

Vantoro_TLB::TPartServer* TPartClientWindow::CreateUnboundPartServer1(TForm& window) {
  auto* const server = new Vantoro_TLB::TPartServer(&window);
  server->SetName("PartServer1");
  server->SetAutoConnect(false);
  server->SetConnectKind(ckRunningOrNew);
  return server;
}

void TPartClientWindow::CreateGridView(TStringGrid& grid, Vantoro_TLB::TPartServer& partServer, TShownFields shown) {
  view_ = std::make_unique<TPartGridView>(grid, partServer, shown);
}

const OleVariant& TPartClientWindow::FieldNumbers() const {
  if (!view_) throw EInvalidOperation("The window " + window_.Name() + " has not been created yet");
  return view_->FieldNumbers();
}

void TPartClientWindow::Connect(const TEdit& ecServer, Vantoro_TLB::TPartServer& partServer, TMenuItem& editMenu) {
  const std::string server = ecServer.Text();
  if (!server.empty()) partServer.SetRemoteMachineName(server);
  partServer.Connect();
  RefreshGrid();
  editMenu.SetEnabled(true);
}

void TPartClientWindow::RefreshGrid() {
  if (view_) view_->RefreshGrid();
}

void TPartClientWindow::PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
  if (view_) view_->PartServer1Add(Sender, varFields, varValues);
}

void TPartClientWindow::PartServer1Delete(TObject* Sender, OleVariant& PartNumber) {
  if (view_) view_->PartServer1Delete(Sender, PartNumber);
}

void TPartClientWindow::PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                          const OleVariant& varValues) {
  if (view_) view_->PartServer1Modify(Sender, PartNumber, varFields, varValues);
}
