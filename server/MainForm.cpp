#include "server/MainForm.h"

#include "server/store/DataModule.h"
#include "ui_MainForm.h"

TForm1* Form1 = nullptr;

TForm1::TForm1() : TForm(FormDesign::FromUi<Ui::Form1>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(DBGrid1, "DBGrid1");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(btnClose, "btnClose");
  BindHandler("btnCloseClick", &TForm1::btnCloseClick);
  DBGrid1->SetDataSource(&DataSource1);
  ConnectDataModule(PartDM);
}

TForm1::~TForm1() {
  // The grid is one of the form's components, freed after this destructor and after
  // DataSource1, so it lets go of the source now.
  DBGrid1->SetDataSource(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::ConnectDataModule(TPartDM* dataModule) { DataSource1.SetDataSet(dataModule ? &dataModule->tblParts : nullptr); }

void TForm1::btnCloseClick(TObject*) { Close(); }
