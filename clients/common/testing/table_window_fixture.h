// The fixture of a client window's table tests in one process: a real part server object with
// the parts AddParts puts in, counted (calls, references) behind the window's component, a second
// component on the same object for changes "from another client", and the window shown and
// active. TearDown checks that no dialog action was left waiting and that the window let go of
// the server object.
#pragma once

#include <QAbstractItemModel>
#include <QApplication>
#include <QTableView>
#include <memory>
#include <string>

#include "clients/common/client_test_support.h"
#include "contract/Vantoro_TLB_client.h"
#include "platform/gui/form.h"
#include "clients/common/testing/window_test_support.h"

namespace clienttest {

template <class Form>
class TableWindowFixture : public PartServerFixture {
 protected:
  // The parts the server holds before the window is made.
  virtual void AddParts() = 0;

  void SetUp() override {
    PartServerFixture::SetUp();
    if (HasFatalFailure()) return;
    server_ = NewServer();
    counting_ = std::make_unique<CountingPartServer>(server_);
    AddParts();
    other_ = std::make_unique<Vantoro_TLB::TPartServer>(nullptr);
    other_->ConnectTo(server_.get());
    form_ = TForm::Create<Form>();
    TOleActivation activation = counting_->AsRunningObject();
    activation.GetActiveObject = [this, inner = activation.GetActiveObject](REFCLSID clsid, void* r, IUnknown** out) {
      ++activations_;
      return inner(clsid, r, out);
    };
    form_->PartServer1->SetActivation(activation);
    form_->Show();
    QApplication::setActiveWindow(form_->Window());
  }

  void TearDown() override {
    EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting";
    form_.reset();
    other_.reset();
    if (counting_) {
      EXPECT_EQ(counting_->refs, 1u) << "the window kept a reference to the server object";
    }
    counting_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  QTableView& Table() { return *form_->PartTable(); }
  // The part numbers as the table shows them, joined by blanks.
  std::string Shown() {
    std::string out;
    for (int r = 0; r < Table().model()->rowCount(); ++r)
      out += (out.empty() ? "" : " ") + Table().model()->index(r, 0).data().toString().toStdString();
    return out;
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<CountingPartServer> counting_;
  std::unique_ptr<Vantoro_TLB::TPartServer> other_;
  std::unique_ptr<Form> form_;
  int activations_ = 0;
};

}  // namespace clienttest
