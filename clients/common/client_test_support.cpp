#include "clients/common/client_test_support.h"

#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>

#include "platform/automation/type_lib.h"
#include "platform/com/error_info.h"
#include "platform/vcl/com_object_factory.h"
#include "platform/vcl/com_server_count.h"
#include "platform/vcl/string_grid.h"
#include "server/DataModule.h"
#include "server/PartServerImpl.h"

namespace clienttest {

namespace {

// The grids need a QApplication; the queued display of handler failures needs its loop. The
// tests that activate through COM start an activation service, so the whole binary runs under a
// home of its own; removing it at the end also ends that service.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/client-common-test-XXXXXX";
    if (const char* dir = ::mkdtemp(pattern)) {
      home_ = dir;
      for (const char* sub : {"/runtime", "/data", "/config"}) std::filesystem::create_directories(home_ + sub);
      std::filesystem::permissions(home_ + "/runtime", std::filesystem::perms::owner_all);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home_ + "/runtime").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    }
    static int argc = 1;
    static char name[] = "client_common_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::unique_ptr<QApplication> app_;
  std::string home_;
};
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// --- CountingPartServer -------------------------------------------------------------------------

HRESULT CountingPartServer::QueryInterface(REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IPartServer) {
    *ppv = static_cast<IPartServer*>(this);
    AddRef();
    return S_OK;
  }
  // The real object's connection points: events reach the component as the real object sends
  // them.
  if (riid == IID_IConnectionPointContainer && offersEvents) return inner_->QueryInterface(riid, ppv);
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
  ADD_FAILURE() << "the component called through IDispatch::Invoke";
  return E_NOTIMPL;
}

HRESULT CountingPartServer::GetAll(VARIANT varFields, VARIANT* Value) {
  ++getAllCalls;
  if (!getAllFailure.empty()) {
    VariantInit(Value);
    ErrorInfoFields fields;
    fields.description = getAllFailure;
    fields.source = "Vantoro.PartServer";
    SetErrorInfoFields(fields);
    return E_UNEXPECTED;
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
  a.GetActiveObject = [this](REFCLSID clsid, void*, IUnknown** out) {
    EXPECT_EQ(clsid, CLSID_PartServer);
    *out = static_cast<IPartServer*>(this);
    AddRef();
    return S_OK;
  };
  return a;
}

// --- PartServerFixture --------------------------------------------------------------------------

void PartServerFixture::SetUp() {
  dir_ = std::filesystem::temp_directory_path() /
         ("client-common-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  {
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetDriverName("STANDARD");
    db.SetParam("PATH", dir_.string());
    db.Open();
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.CreateTable(TPartDM::TableDefinition());
  }
  PartDM = new TPartDM(dir_.string());

  const char* build = std::getenv("VANTORO_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "VANTORO_BUILD_DIR names the build directory";
  ASSERT_EQ(LoadTypeLibFromPath(std::string(build) + "/contract/Vantoro.tlb", typeLib_.put()), S_OK);
  factory_ = CreatePartServerFactory(typeLib_.get());
  ASSERT_NE(factory_, nullptr);
}

void PartServerFixture::TearDown() {
  if (factory_) factory_->Release();
  factory_ = nullptr;
  delete PartDM;
  PartDM = nullptr;
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(ComServerObjectCount(), 0) << "an object or lock was left behind";
}

ComPtr<IPartServer> PartServerFixture::NewServer() {
  ComPtr<IPartServer> server;
  EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IPartServer, server.put_void()), S_OK);
  return server;
}

IUnknown* PartServerFixture::ClassObject() { return static_cast<IClassFactory*>(factory_); }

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
    if (connections->Next(1, &data, nullptr) != S_OK) break;
    sinks.push_back(ComPtr<IUnknown>::Attach(data.pUnk));
  }
  return sinks;
}

void PartServerFixture::AddPart(IPartServer* server, const std::string& number, const std::string& description,
                                double price, int32_t onHand, int32_t reorder) {
  OleVariant values = VariantArray(
      {OleVariant(number), OleVariant(description), OleVariant(price), OleVariant(onHand), OleVariant(reorder)});
  OleVariant fields = AllFields();
  ASSERT_EQ(server->AddPart(fields.Raw(), values.Raw()), S_OK) << number;
}

// --- Arrays and descriptions --------------------------------------------------------------------

OleVariant FieldArray(const std::vector<int32_t>& numbers, LONG low) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(numbers.size()) - 1, VT_I4);
  for (size_t i = 0; i < numbers.size(); ++i) a.PutElement(low + static_cast<LONG>(i), OleVariant(numbers[i]));
  return a;
}

OleVariant AllFields() { return FieldArray({0, 1, 2, 3, 4}); }

OleVariant VariantArray(const std::vector<OleVariant>& items, LONG low) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(items.size()) - 1, VT_VARIANT);
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(low + static_cast<LONG>(i), items[i]);
  return a;
}

std::string Describe(const OleVariant& v) {
  if (v.IsArray()) {
    std::string out = "[" + std::to_string(v.LowBound()) + ".." + std::to_string(v.HighBound());
    for (LONG i = v.LowBound(); i <= v.HighBound(); ++i)
      out += (i == v.LowBound() ? ": " : ", ") + Describe(v.GetElement(i));
    return out + "]";
  }
  char buf[64];
  switch (v.Type()) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_I4:
      return "I4 " + std::to_string(v.Raw().lVal);
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8 %.15g", v.Raw().dblVal);
      return buf;
    case VT_BSTR:
      return "BSTR '" + v.AsString() + "'";
    default:
      return VarTypeName(v.Type());
  }
}

std::string GridText(const TStringGrid& grid) {
  std::string out;
  for (int row = 0; row < grid.RowCount(); ++row) {
    for (int col = 0; col < grid.ColCount(); ++col) out += (col ? " | " : "") + grid.Cells(col, row);
    out += "\n";
  }
  return out;
}

}  // namespace clienttest
