/*
 * Gives client tests a real part server behind a wrapper that counts GetAll calls and can make
 * them fail. A component reaches the wrapper through AsRunningObject; its other part calls go
 * straight on to the inner object, and events come from that object's own connection points. The
 * fixture makes servers from its class factory, fills them and lists their event sinks. A global
 * environment supplies the isolated machine and the Qt application around all tests.
 */
#include "clients/common/client_test_support.h"

#include <QApplication>
#include <memory>
#include <string>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/error_info.h"
#include "platform/frame/com_object_factory.h"
#include "platform/gui/string_grid.h"
#include "server/store/DataModule.h"
#include "server/PartServerImpl.h"

namespace clienttest {

namespace {

// The grids need a QApplication; the queued display of handler failures needs its loop. The
// tests that activate through COM start an activation service, so the whole binary runs on an
// isolated machine; its end also ends that service.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(machine_.Enter(), "");
    // QApplication keeps references to argc and argv for its whole life, so they must outlast this
    // method.
    static int argc = 1;
    static char name[] = "client_common_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    // Undone in reverse order, so the application is gone before the machine it ran on.
    app_.reset();
    machine_.End();
  }

 private:
  std::unique_ptr<QApplication> app_;
  activation::testing::IsolatedMachine machine_;
};
// Initialising this pointer registers the environment before main runs. GoogleTest owns the object
// and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// --- CountingPartServer -------------------------------------------------------------------------

HRESULT CountingPartServer::QueryInterface(REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IPartServer) {
    *ppv = static_cast<IPartServer*>(this);
    // The caller receives its own reference, as COM requires.
    AddRef();
    return S_OK;
  }
  // The real object's connection points: events reach the component as the real object sends
  // them.
  if (riid == IID_IConnectionPointContainer && offersEvents) return inner_->QueryInterface(riid, ppv);
  // Also the answer for connection points when offersEvents is false, which makes the server look
  // like one without events.
  return E_NOINTERFACE;
}

HRESULT CountingPartServer::GetTypeInfoCount(UINT* n) {
  *n = 0;
  return S_OK;
}
HRESULT CountingPartServer::GetTypeInfo(UINT, LCID, ITypeInfo** p) {
  *p = nullptr;
  return E_NOTIMPL;
}
HRESULT CountingPartServer::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT CountingPartServer::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  // Calls are expected through the interface's own methods, so a late-bound call fails the test.
  ADD_FAILURE() << "the component called through IDispatch::Invoke";
  return E_NOTIMPL;
}

HRESULT CountingPartServer::GetAll(VARIANT varFields, VARIANT* Value) {
  // Counted before the failure check, so failed calls count too. Tests compare this number to tell
  // a full reload from a change to one row.
  ++getAllCalls;
  if (!getAllFailure.empty()) {
    // Leaves the caller a valid empty value that it can clear despite the failure.
    VariantInit(Value);
    ErrorInfoFields fields;
    fields.description = getAllFailure;
    fields.source = "Vantoro.PartServer";
    // Set before returning, so the description is in place when the caller sees the failure code.
    SetErrorInfoFields(fields);
    return getAllFailureCode;
  }
  return inner_->GetAll(varFields, Value);
}
HRESULT CountingPartServer::GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) {
  return inner_->GetPart(PartNumber, varFields, Value);
}
HRESULT CountingPartServer::AddPart(VARIANT varFields, VARIANT varValues) { return inner_->AddPart(varFields, varValues); }
HRESULT CountingPartServer::DeletePart(BSTR PartNumber) { return inner_->DeletePart(PartNumber); }
HRESULT CountingPartServer::ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) {
  return inner_->ModifyPart(PartNumber, varFields, varValues);
}
HRESULT CountingPartServer::UsePart(BSTR PartNumber, LONG Quantity) { return inner_->UsePart(PartNumber, Quantity); }

TOleActivation CountingPartServer::AsRunningObject() {
  TOleActivation a = TOleActivation::System();
  // Replaces one function of the system activation, so the lookup of a running server finds this
  // wrapper. The lambda holds a bare this pointer: the wrapper must outlive every use of the
  // result.
  a.GetActiveObject = [this](REFCLSID clsid, void*, IUnknown** out) {
    EXPECT_EQ(clsid, CLSID_PartServer);
    *out = static_cast<IPartServer*>(this);
    AddRef();
    return S_OK;
  };
  return a;
}

// --- PartServerFixture --------------------------------------------------------------------------

ComPtr<IPartServer> PartServerFixture::NewServer() {
  ComPtr<IPartServer> server;
  // A failure is recorded but does not stop the test, and the caller then gets a null pointer.
  EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IPartServer, server.put_void()), S_OK);
  return server;
}

// Adds no reference, so the caller borrows the pointer from the fixture.
IUnknown* PartServerFixture::ClassObject() { return static_cast<IClassFactory*>(factory_); }

// Returns null, with a recorded failure, when the server has no container or no such point.
ComPtr<IConnectionPoint> PartServerFixture::EventPoint(IPartServer* server) {
  ComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.put_void()), S_OK);
  ComPtr<IConnectionPoint> point;
  if (container) {
    EXPECT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, point.put()), S_OK);
  }
  return point;
}

std::vector<ComPtr<IUnknown>> PartServerFixture::ConnectedSinks(IPartServer* server) {
  std::vector<ComPtr<IUnknown>> sinks;
  ComPtr<IConnectionPoint> point = EventPoint(server);
  if (!point) return sinks;
  ComPtr<IEnumConnections> connections;
  EXPECT_EQ(point->EnumConnections(connections.put()), S_OK);
  // Bounded by the slots a test can fill.
  for (int i = 0; connections && i < 64; ++i) {
    CONNECTDATA data{};
    // At the end of the list Next returns S_FALSE, which stops the loop as an error would.
    if (connections->Next(1, &data, nullptr) != S_OK) break;
    // Next hands over pUnk with a reference already counted. Attach takes it without adding
    // another, so the vector's pointers release it exactly once.
    sinks.push_back(ComPtr<IUnknown>::Attach(data.pUnk));
  }
  return sinks;
}

void PartServerFixture::AddPart(IPartServer* server, const std::string& number, const std::string& description,
                                double price, int32_t onHand, int32_t reorder) {
  // The values must stand in the order of AllFields, which names the field for each position.
  OleVariant values = VariantArray(
      {OleVariant(number), OleVariant(description), OleVariant(price), OleVariant(onHand), OleVariant(reorder)});
  OleVariant fields = AllFields();
  // A failed assertion leaves this helper alone; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_EQ(server->AddPart(fields.Raw(), values.Raw()), S_OK) << number;
}

// --- Arrays and descriptions --------------------------------------------------------------------

std::string GridText(const TStringGrid& grid) {
  std::string out;
  for (int row = 0; row < grid.RowCount(); ++row) {
    // The separator goes before every cell but the first: cells a and b give "a | b". Row 0, with
    // the headings, is included.
    for (int col = 0; col < grid.ColCount(); ++col) out += (col ? " | " : "") + grid.Cells(col, row);
    out += "\n";
  }
  return out;
}

}  // namespace clienttest
