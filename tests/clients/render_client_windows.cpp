// render_client_windows: draws the windows of the two client programs offscreen and writes each
// as a PNG file, the way render_windows does for the servers' windows.
//
//   render_client_windows DIRECTORY [TYPELIB]
//
// The main windows show the parts table that the installation's settings name (server/Settings.h;
// scripts/render-windows.sh makes a sample one first), served by a part server object made in
// this process from the Vantoro type library (TYPELIB, by default contract/Vantoro.tlb of the
// build this program belongs to). Before drawing it relieves stock of two parts down to their
// reorder level, through that object, so that the low-stock marking shows (the table is changed:
// the script renders a sample made for the purpose). Drawn: "Part Admin Client" after Connect,
// the same sorted by On Hand, "Part Properties" filled with the first part, "Part Stock Client"
// after Connect, the same filtered and with "Low stock only", and its "Use Part" prompt. One
// line per written file goes to standard output. Exit status: 0 when every window was written, 1
// when one failed, 2 for a wrong command line.
#include <limits.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "clients/admin/MainForm.h"
#include "clients/admin/PartForm.h"
#include "clients/stock/MainForm.h"
#include "platform/automation/bstr.h"
#include "platform/automation/type_lib.h"
#include "platform/frame/com_object_factory.h"
#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/input_query.h"
#include "server/store/DataModule.h"
#include "server/PartServerImpl.h"

namespace {

// Lets window lay itself out and paint, and writes what it shows.
void Grab(QWidget* window, const std::string& path) {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  if (!window->grab().save(QString::fromStdString(path), "PNG")) throw std::runtime_error("cannot write " + path);
  std::printf("%s\n", path.c_str());
}

void Render(TForm& form, const std::string& path) {
  form.Show();
  Grab(form.Window(), path);
  form.Hide();
}

std::string DefaultTypeLib() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "Vantoro.tlb";
  self[n] = '\0';
  return (std::filesystem::path(self).parent_path().parent_path() / "contract" / "Vantoro.tlb").string();
}

// The running object every window's component attaches to: the object made here.
TOleActivation Attaching(IPartServer* server) {
  TOleActivation activation = TOleActivation::System();
  activation.GetActiveObject = [server](REFCLSID, void*, IUnknown** out) {
    server->AddRef();
    *out = server;
    return S_OK;
  };
  return activation;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "Usage: render_client_windows DIRECTORY [TYPELIB]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "render_client_windows: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  Application.Initialize(argc, argv);

  int status = 0;
  auto step = [&](const char* file, const std::function<void(const std::string&)>& draw) {
    try {
      draw((dir / file).string());
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "render_client_windows: %s: %s\n", file, failure.what());
      status = 1;
    }
  };

  ComPtr<IPartServer> server;
  TAutoObjectFactory* factory = nullptr;
  try {
    PartDM = new TPartDM();
    ComPtr<ITypeLib> typeLib;
    const std::string library = argc == 3 ? argv[2] : DefaultTypeLib();
    const HRESULT hr = LoadTypeLibFromPath(library, typeLib.put());
    if (FAILED(hr)) throw std::runtime_error("cannot load the type library " + library);
    factory = CreatePartServerFactory(typeLib.get());
    if (FAILED(factory->CreateInstance(nullptr, IID_IPartServer, server.put_void())))
      throw std::runtime_error("cannot make a part server object");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "render_client_windows: %s\n", failure.what());
    status = 1;
  }

  if (server) {
    // Down to (or below) their reorder levels; a table without these parts just shows no mark.
    for (const auto& [number, quantity] : {std::pair{u"SWT-LIM-1", 7}, std::pair{u"REL-24VDC", 13}}) {
      BStr key(number);
      server->UsePart(key.get(), quantity);
    }
    step("part-admin-client.png", [&](const std::string& path) {
      auto form = TForm::Create<Keldrin::TfrmMain>();
      form->PartServer1->SetActivation(Attaching(server.get()));
      form->Show();  // shown first, as a user connects: the columns fit the window's width
      form->btnConnect->Click();
      form->StringGrid1->SetRow(1);
      Render(*form, path);
    });
    step("part-admin-client-sorted.png", [&](const std::string& path) {
      auto form = TForm::Create<Keldrin::TfrmMain>();
      form->PartServer1->SetActivation(Attaching(server.get()));
      form->Show();  // shown first, as a user connects: the columns fit the window's width
      form->btnConnect->Click();
      form->PartTable()->horizontalHeader()->setSortIndicator(3, Qt::AscendingOrder);
      form->PartTable()->selectRow(0);
      Render(*form, path);
    });
    step("part-properties.png", [&](const std::string& path) {
      auto main = TForm::Create<Keldrin::TfrmMain>();
      main->PartServer1->SetActivation(Attaching(server.get()));
      main->btnConnect->Click();
      auto dialog = TForm::Create<Keldrin::TfrmPart>();
      TEdit* const edits[] = {dialog->ecPartNumber, dialog->ecDescription, dialog->ecUnitPrice, dialog->ecOnHand,
                              dialog->ecReorder};
      for (int c = 0; c < 5 && main->StringGrid1->RowCount() > 1; ++c) edits[c]->SetText(main->StringGrid1->Cells(c, 1));
      Render(*dialog, path);
    });
    step("part-stock-client.png", [&](const std::string& path) {
      auto form = TForm::Create<Quorvel::TfrmMain>();
      form->PartServer1->SetActivation(Attaching(server.get()));
      form->Show();  // shown first, as a user connects: the columns fit the window's width
      form->btnConnect->Click();
      form->StringGrid1->SetRow(1);
      Render(*form, path);
    });
    step("part-stock-client-filtered.png", [&](const std::string& path) {
      auto form = TForm::Create<Quorvel::TfrmMain>();
      form->PartServer1->SetActivation(Attaching(server.get()));
      form->Show();  // shown first, as a user connects: the columns fit the window's width
      form->btnConnect->Click();
      form->FilterEdit()->setText("hex");
      Render(*form, path);
    });
    step("part-stock-client-low.png", [&](const std::string& path) {
      auto form = TForm::Create<Quorvel::TfrmMain>();
      form->PartServer1->SetActivation(Attaching(server.get()));
      form->Show();  // shown first, as a user connects: the columns fit the window's width
      form->btnConnect->Click();
      form->LowStockOnlyBox()->setChecked(true);
      Render(*form, path);
    });
    step("use-part.png", [&](const std::string& path) {
      // The prompt exists only inside its modal loop: drawn from there, then cancelled.
      std::string failure;
      QTimer::singleShot(50, [&] {
        QWidget* prompt = QApplication::activeModalWidget();
        try {
          if (!prompt) throw std::runtime_error("the prompt was not shown");
          Grab(prompt, path);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (TForm* form = prompt ? TForm::FormOf(prompt) : nullptr) form->SetModalResult(mrCancel);
      });
      std::string quantity;
      InputQuery("Use Part", "How many would you like to relieve from stock?", quantity);
      if (!failure.empty()) throw std::runtime_error(failure);
    });
  }

  server = nullptr;
  if (factory) factory->Release();
  delete PartDM;
  PartDM = nullptr;
  Application.Finalize();
  return status;
}
