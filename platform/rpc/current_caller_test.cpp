// The caller of the call being served: the connection that delivered the call names it, nested
// calls each see their own, and the serving call sees its own again once they have returned.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/connection.h"
#include "platform/rpc/current_caller.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/fake_transport.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

using testing::FakeTransport;
using testing::SpinUntil;
using testing::TestSink;

// One connection between two apartments of this process; `to` serves what `from` calls.
struct Link {
  Link(ObjectExporter* from, ObjectExporter* to) {
    auto [a, b] = FakeTransport::CreatePair();
    fromSide = from->Attach(std::move(a));
    toSide = to->Attach(std::move(b));
    SpinUntil([&] { return fromSide->helloReceived() && toSide->helloReceived(); });
  }
  ComPtr<IDispatch> Import(IUnknown* object) {
    WireWriter w;
    std::vector<uint64_t> credits;
    ComPtr<IDispatch> result;
    if (FAILED(toSide->WriteObject(&w, object, IID_IDispatch, &credits))) return result;
    WireReader r(w.bytes());
    fromSide->ReadObject(&r, IID_IDispatch, result.put_void());
    return result;
  }
  std::shared_ptr<Connection> fromSide;
  std::shared_ptr<Connection> toSide;
};

HRESULT Call(IDispatch* object, int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  DISPPARAMS params{&v, nullptr, 1, 0};
  return object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

std::string Seen() {
  std::optional<Caller> caller = CurrentCaller();
  return caller ? caller->account + "@" + caller->machine : "local";
}

TEST(CurrentCallerTest, ScopesNestAndAnEmptyAccountIsLocal) {
  const Caller alice{"alice", "192.0.2.7"};
  const Caller nobody{"", "ignored"};
  EXPECT_EQ(Seen(), "local") << "outside any served call";
  {
    CallerScope outer(&alice);
    EXPECT_EQ(Seen(), "alice@192.0.2.7");
    {
      CallerScope local(nullptr);
      EXPECT_EQ(Seen(), "local");
      CallerScope unnamed(&nobody);
      EXPECT_EQ(Seen(), "local");
    }
    EXPECT_EQ(Seen(), "alice@192.0.2.7");
  }
  EXPECT_EQ(Seen(), "local");
}

// A remote client calls the server's object; inside, the server calls an object of a local
// apartment, which calls the server back: the nested call is a local one, and the outer call
// sees its remote caller again afterwards. The connection is what names the caller.
TEST(CurrentCallerTest, EachServedCallSeesTheCallerOfItsConnectionUnderNestedCalls) {
  testing::EnsureApplication();
  ObjectExporter server(ObjectExporter::Listening::kNever);
  ObjectExporter remoteClient(ObjectExporter::Listening::kNever);
  ObjectExporter helper(ObjectExporter::Listening::kNever);

  ComPtr<TestSink> serverObject = TestSink::Create();
  ComPtr<TestSink> helperObject = TestSink::Create();
  Link fromRemote(&remoteClient, &server);
  fromRemote.toSide->SetCaller(Caller{"alice", "192.0.2.7"});
  Link toHelper(&server, &helper);
  Link fromHelper(&helper, &server);
  ComPtr<IDispatch> atRemote = fromRemote.Import(static_cast<IDispatch*>(serverObject.get()));
  ComPtr<IDispatch> helperAtServer = toHelper.Import(static_cast<IDispatch*>(helperObject.get()));
  ComPtr<IDispatch> serverAtHelper = fromHelper.Import(static_cast<IDispatch*>(serverObject.get()));
  ASSERT_TRUE(atRemote && helperAtServer && serverAtHelper);

  std::vector<std::string> seen;
  serverObject->onInvoke = [&](const TestSink::Call& call) {
    const int32_t step = call.args[0].AsInteger();
    seen.push_back("server " + std::to_string(step) + ": " + Seen());
    if (step == 1) {
      EXPECT_EQ(Call(helperAtServer.get(), 2), S_OK);
      seen.push_back("server 1 again: " + Seen());
    }
    return OleVariant();
  };
  helperObject->onInvoke = [&](const TestSink::Call& call) {
    seen.push_back("helper: " + Seen());
    EXPECT_EQ(Call(serverAtHelper.get(), call.args[0].AsInteger() + 1), S_OK);
    return OleVariant();
  };

  ASSERT_EQ(Call(atRemote.get(), 1), S_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"server 1: alice@192.0.2.7", "helper: local", "server 3: local",
                                            "server 1 again: alice@192.0.2.7"}));
  EXPECT_EQ(Seen(), "local") << "after the call";
  ASSERT_EQ(Call(serverAtHelper.get(), 7), S_OK);
  EXPECT_EQ(seen.back(), "server 7: local") << "a local connection names nobody";
}

}  // namespace
}  // namespace rpc
