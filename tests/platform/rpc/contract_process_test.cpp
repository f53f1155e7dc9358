// The part service contract across processes: IPartServer early-bound through the proxy that
// the type-library marshaler builds from the real Vantoro library, which this process has not
// registered and fetches from the exporter (RemGetTypeLib); and the same calls late-bound. The
// exporter is an rpc_contract_peer process on the test's isolated machine.
#include <gtest/gtest.h>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/error_info.h"
#include "platform/automation/ole_variant.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/peer_process.h"
#include "platform/rpc/testing/variant_text.h"

namespace rpc {
namespace {

using testing::Peer;
using testing::VariantText;

OleVariant FieldArray(LONG low, std::vector<int32_t> fields) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(fields.size()) - 1, VT_I4);
  for (size_t i = 0; i < fields.size(); ++i) a.PutElement(low + static_cast<LONG>(i), OleVariant(fields[i]));
  return a;
}

class ContractProcessTest : public activation::testing::ActivationProcessTest {
 protected:
  void SetUp() override {
    testing::EnsureApplication();
    ActivationProcessTest::SetUp();
  }
};

TEST_F(ContractProcessTest, PartServerCallsCrossWithTheExportersTypeLibrary) {
  Peer server(activation::testing::IsolatedMachine::TestProgram("rpc_contract_peer"), {VANTORO_TLB_PATH});
  ASSERT_TRUE(server.ready());
  ComPtr<IPartServer> parts = server.Get<IPartServer>("parts", IID_IPartServer);
  ASSERT_TRUE(parts);

  BStr p1(u"P1");
  OleVariant fields = FieldArray(1, {fnPartNumber, fnUnitPrice, fnReorder});
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(parts->GetPart(p1.get(), fields.Raw(), &value), S_OK);
  EXPECT_EQ(VariantText(value), "VT_ARRAY|VT_VARIANT [1..3] {VT_I4 0, VT_I4 20, VT_I4 40}");
  VariantClear(&value);

  BStr p9(u"P9");
  ASSERT_EQ(parts->GetPart(p9.get(), fields.Raw(), &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);

  ASSERT_EQ(parts->GetAll(fields.Raw(), &value), S_OK);
  EXPECT_EQ(OleVariant::Attach(&value).HighBound(), 1);

  EXPECT_EQ(parts->UsePart(p1.get(), 6), E_UNEXPECTED);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields e = ReadErrorInfo(info.get());
  EXPECT_EQ(e.description, "You requested 6 of part P1.");
  EXPECT_EQ(e.source, "Vantoro.PartServer");
  EXPECT_EQ(e.iid, IID_IPartServer);
  EXPECT_EQ(parts->UsePart(p1.get(), 2), S_OK);

  // GetPart through IDispatch::Invoke with the arguments in reverse order gives the same array.
  VARIANT args[2];
  args[0] = fields.Raw();
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = p1.get();
  DISPPARAMS params{args, nullptr, 2, 0};
  OleVariant late;
  ASSERT_EQ(parts->Invoke(IPartServer::DISPID_GetPart, IID_NULL, 0, DISPATCH_METHOD, &params, late.Put(), nullptr,
                          nullptr),
            S_OK);
  EXPECT_EQ(VariantText(late.Raw()), "VT_ARRAY|VT_VARIANT [1..3] {VT_I4 0, VT_I4 20, VT_I4 40}");

  // The type information of the server's object, from the library this process fetched.
  ComPtr<ITypeInfo> typeInfo;
  ASSERT_EQ(parts->GetTypeInfo(0, 0, typeInfo.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(typeInfo->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IPartServer);
  typeInfo->ReleaseTypeAttr(attr);
  BSTR name = nullptr;
  ASSERT_EQ(typeInfo->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(BstrToAnsi(name), "IPartServer");
  SysFreeString(name);
  typeInfo = nullptr;
  parts = nullptr;
  EXPECT_EQ(ProxyManager::LiveCount(), 0);
}

}  // namespace
}  // namespace rpc
