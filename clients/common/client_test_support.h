// Test support for the client parts: a real part server in this process (its store over a
// temporary table, its factory over the compiled type library), a wrapper of a server object
// that counts and can refuse calls, and readable descriptions of variants and grids.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/Vantoro_TLB.h"
#include "platform/automation/ole_variant.h"
#include "platform/automation/type_info.h"
#include "platform/client_component/ole_server.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"
#include "server/part_server_test_support.h"
#include "server/store/testing/store_test_support.h"

class TAutoObjectFactory;
class TStringGrid;

namespace clienttest {

// A part server object between the component and a real one: forwards every IPartServer call,
// counts GetAll, can fail GetAll with a description, and can hide the real object's connection
// points. Lives on the test's stack; its own count is checked, never used to free it.
class CountingPartServer final : public IPartServer {
 public:
  explicit CountingPartServer(ComPtr<IPartServer> inner) : inner_(std::move(inner)) {}

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  // IDispatch: not used by the early-bound component.
  HRESULT GetTypeInfoCount(UINT* n) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override;
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;

  // IPartServer
  HRESULT GetAll(VARIANT varFields, VARIANT* Value) override;
  HRESULT GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) override;
  HRESULT AddPart(VARIANT varFields, VARIANT varValues) override;
  HRESULT DeletePart(BSTR PartNumber) override;
  HRESULT ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) override;
  HRESULT UsePart(BSTR PartNumber, LONG Quantity) override;

  // Activation calls whose running object is this wrapper.
  TOleActivation AsRunningObject();

  ULONG refs = 1;
  int getAllCalls = 0;
  bool offersEvents = true;
  // When not empty, GetAll fails with getAllFailureCode and this description.
  std::string getAllFailure;
  HRESULT getAllFailureCode = E_UNEXPECTED;

 private:
  ComPtr<IPartServer> inner_;
};

// A store over a fresh table, the part server factory, and the Qt application the grids need.
class PartServerFixture : public storetest::PartServerTestBase {
 protected:
  PartServerFixture() : PartServerTestBase("client-common") {}

  ComPtr<IPartServer> NewServer();
  // The part server's class object (the factory), without an added reference.
  IUnknown* ClassObject();
  // The part server's own event point of server (the server program's class).
  ComPtr<IConnectionPoint> EventPoint(IPartServer* server);
  // The sinks connected to server's event point, with a reference each.
  std::vector<ComPtr<IUnknown>> ConnectedSinks(IPartServer* server);

  void AddPart(IPartServer* server, const std::string& number, const std::string& description, double price,
               int32_t onHand, int32_t reorder);
};

// The store's tests' descriptions of variants and builders of field and value arrays.
using storetest::AllFields;
using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;
// The grid's text, one line per row, cells separated by " | ".
std::string GridText(const TStringGrid& grid);

}  // namespace clienttest
