#include "clients/common/PartClientWindow.h"

#include <string>

TPartClientWindow::TPartClientWindow(const FormDesign& design, TShownFields shown) : TForm(design), shown_(shown) {}

// An event that still arrives while the components are freed finds no view.
TPartClientWindow::~TPartClientWindow() { view_.reset(); }

Vantoro_TLB::TPartServer* TPartClientWindow::CreatePartServer1() {
  auto* const server = new Vantoro_TLB::TPartServer(this);
  server->SetName("PartServer1");
  server->SetAutoConnect(false);
  server->SetConnectKind(ckRunningOrNew);
  server->OnAdd = [this](TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
    PartServer1Add(Sender, varFields, varValues);
  };
  server->OnDelete = [this](TObject* Sender, OleVariant& PartNumber) { PartServer1Delete(Sender, PartNumber); };
  server->OnModify = [this](TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                            const OleVariant& varValues) { PartServer1Modify(Sender, PartNumber, varFields, varValues); };
  return server;
}

void TPartClientWindow::UseComponents(TStringGrid* grid, Vantoro_TLB::TPartServer* partServer, TEdit* serverEdit,
                                      TMenuItem* editMenu) {
  grid_ = grid;
  partServer_ = partServer;
  serverEdit_ = serverEdit;
  editMenu_ = editMenu;
  BindHandler("FormCreate", &TPartClientWindow::FormCreate);
  BindHandler("btnConnectClick", &TPartClientWindow::btnConnectClick);
  BindHandler("Exit1Click", &TPartClientWindow::Exit1Click);
}

const OleVariant& TPartClientWindow::FFieldNumbers() const {
  if (!view_) throw EInvalidOperation("The window " + Name() + " has not been created yet");
  return view_->FieldNumbers();
}

void TPartClientWindow::FormCreate(TObject*) { view_ = std::make_unique<TPartGridView>(*grid_, *partServer_, shown_); }

void TPartClientWindow::btnConnectClick(TObject*) {
  const std::string server = serverEdit_->Text();
  if (!server.empty()) partServer_->SetRemoteMachineName(server);
  partServer_->Connect();
  RefreshGrid();
  editMenu_->SetEnabled(true);
}

void TPartClientWindow::Exit1Click(TObject*) { Close(); }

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
