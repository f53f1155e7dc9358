// The export side of references: what a reference's endpoint says on a link to another machine,
// how long an apartment keeps a reference it hands on (wire protocol, rules 5 and 6), and which
// objects a peer can reach (object ids, rule 8).
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/fake_transport.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

using testing::FakeTransport;
using testing::SpinFor;
using testing::SpinUntil;
using testing::TestObject;

constexpr GUID kApartment = {0x1C0FFEE1, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
constexpr GUID kOtherApartment = {0x1C0FFEE2, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

// The name this machine gives itself in the rows below; the tests put the usual connector back.
class ThisMachineNamed {
 public:
  explicit ThisMachineNamed(std::string name) { ObjectExporter::SetRemoteConnector(nullptr, std::move(name)); }
  ~ThisMachineNamed() { ObjectExporter::SetRemoteConnector(nullptr, {}); }
};

struct EndpointRow {
  const char* name;
  std::string thisMachine;  // this computer's name as the remote connector was given it
  std::string machine;      // the connection's other machine; empty for a peer of this machine
  std::string endpoint;     // as the reference carries it
  GUID routeApartment;      // the apartment that endpoint's route names, when it has one
  std::string expected;     // "local" stands for the apartment's local endpoint
};

std::string Route(const GUID& id) { return ApartmentRoute(id); }
std::string Tls(const std::string& machine, const GUID& id) { return RemoteApartmentEndpoint(machine, id); }

class EndpointForPeerTest : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(EndpointForPeerTest, NamesTheApartmentsMachineAsTheReceiverCanTellIt) {
  const EndpointRow& row = GetParam();
  ThisMachineNamed named(row.thisMachine);
  ObjectExporter exporter(ObjectExporter::Listening::kNever);
  ObjectRef ref;
  ref.apartmentId = kApartment;
  ref.endpoint = row.endpoint;
  ref.objectId = 1;
  EXPECT_EQ(exporter.EndpointForPeer(ref, row.machine), row.expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndpointForPeerTest,
    ::testing::Values(
        EndpointRow{"local_peer_keeps_the_socket_path", "desk", "", "/somewhere/x.sock", kApartment, "/somewhere/x.sock"},
        EndpointRow{"apartment_of_this_machine_is_named_by_this_machine", "desk", "lab", "/somewhere/x.sock", kApartment,
                    Tls("desk", kApartment)},
        EndpointRow{"apartment_of_the_receiving_machine_goes_home_without_a_name", "desk", "lab",
                    Tls("LAB", kApartment), kApartment, Route(kApartment)},
        EndpointRow{"apartment_of_a_third_machine_keeps_its_name", "desk", "lab", Tls("other", kApartment),
                    kApartment, Tls("other", kApartment)},
        EndpointRow{"route_of_another_apartment_is_not_taken_for_this_one", "desk", "lab",
                    Tls("lab", kOtherApartment), kOtherApartment, Tls("lab", kOtherApartment)},
        EndpointRow{"apartment_without_endpoint_stays_without", "desk", "lab", "", kApartment, ""},
        EndpointRow{"unknown_name_of_this_machine_keeps_the_socket_path", "", "lab", "/somewhere/x.sock", kApartment,
                    "/somewhere/x.sock"}),
    [](const ::testing::TestParamInfo<EndpointRow>& info) { return std::string(info.param.name); });

class EndpointFromPeerTest : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(EndpointFromPeerTest, ReachesTheApartmentLocallyOrThroughTheMachineItCameFrom) {
  const EndpointRow& row = GetParam();
  ThisMachineNamed named(row.thisMachine);
  ObjectExporter exporter(ObjectExporter::Listening::kNever);
  ObjectRef ref;
  ref.apartmentId = kApartment;
  ref.endpoint = row.endpoint;
  ref.objectId = 1;
  const std::string expected = row.expected == "local" ? ObjectExporter::LocalEndpointOf(kApartment) : row.expected;
  EXPECT_EQ(exporter.EndpointFromPeer(ref, row.machine), expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndpointFromPeerTest,
    ::testing::Values(
        EndpointRow{"local_peer_keeps_the_socket_path", "desk", "", "/somewhere/x.sock", kApartment, "/somewhere/x.sock"},
        EndpointRow{"socket_path_of_another_machine_is_reached_through_it", "desk", "lab", "/somewhere/x.sock",
                    kApartment, Tls("lab", kApartment)},
        EndpointRow{"apartment_of_this_machine_is_reached_locally", "desk", "lab", Tls("DESK", kApartment),
                    kApartment, "local"},
        EndpointRow{"apartment_named_for_the_receiver_is_reached_locally", "desk", "lab", Route(kApartment),
                    kApartment, "local"},
        EndpointRow{"apartment_named_for_the_receiver_on_a_local_link_too", "desk", "", Route(kApartment),
                    kApartment, "local"},
        EndpointRow{"third_machine_is_reached_through_the_machine_it_came_from", "desk", "lab",
                    Tls("other", kApartment), kApartment, Tls("lab", kApartment)},
        EndpointRow{"route_of_another_apartment_is_not_taken_for_this_one", "desk", "lab",
                    Tls("desk", kOtherApartment), kOtherApartment, Tls("lab", kApartment)},
        EndpointRow{"unknown_name_of_this_machine_recognises_none", "", "lab", Tls("desk", kApartment), kApartment,
                    Tls("lab", kApartment)}),
    [](const ::testing::TestParamInfo<EndpointRow>& info) { return std::string(info.param.name); });

// XDG_RUNTIME_DIR names a fresh directory while it lives.
class OwnRuntimeDirectory {
 public:
  OwnRuntimeDirectory() {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    if (saved) saved_ = saved;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().toStdString().c_str(), 1);
  }
  ~OwnRuntimeDirectory() {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  bool valid() const { return dir_.isValid(); }

 private:
  QTemporaryDir dir_;
  std::optional<std::string> saved_;
};

TEST(LocalEndpointTest, IsWhereTheApartmentListens) {
  testing::EnsureApplication();
  OwnRuntimeDirectory runtime;
  ASSERT_TRUE(runtime.valid());
  const GUID id = NewGuid();
  ObjectExporter exporter(ObjectExporter::Listening::kNever, id);
  Result<void> listening = exporter.Listen();
  ASSERT_TRUE(listening.ok()) << listening.error().message;
  EXPECT_EQ(ObjectExporter::LocalEndpointOf(id), exporter.endpoint());
}

// Three apartments of one process, each pair joined by an in-memory link: "a" receives, "b" hands
// on, "c" exports.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication();
    a = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
    b = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
    c = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
    Join(a.get(), b.get(), &ab, &ba);
    Join(b.get(), c.get(), &bc, &cb);
    Join(a.get(), c.get(), &ac, &ca);
  }

  void TearDown() override {
    a.reset();
    b.reset();
    c.reset();
    SpinFor(1);
    EXPECT_EQ(ProxyManager::LiveCount(), 0);
    EXPECT_EQ(TestObject::LiveCount(), 0);
  }

  void Join(ObjectExporter* x, ObjectExporter* y, std::shared_ptr<Connection>* xy, std::shared_ptr<Connection>* yx) {
    auto [one, two] = FakeTransport::CreatePair();
    *xy = x->Attach(std::move(one));
    *yx = y->Attach(std::move(two));
    ASSERT_TRUE(SpinUntil([&] { return (*xy)->helloReceived() && (*yx)->helloReceived(); }));
  }

  // Writes object on `from` (in a REPLY when inReply) and reads it on `to`.
  static HRESULT Pass(Connection* from, Connection* to, IUnknown* object, bool inReply, ComPtr<IDispatch>* out) {
    WireWriter w;
    std::vector<uint64_t> credits;
    HRESULT hr = from->WriteObject(&w, object, IID_IDispatch, &credits, inReply);
    if (FAILED(hr)) return hr;
    WireReader r(w.bytes());
    return to->ReadObject(&r, IID_IDispatch, out->put_void());
  }

  // c's object as b holds it, and a's own reference to it handed over by b in a REPLY.
  void HandOver(ComPtr<IDispatch>* inA) {
    ComPtr<IDispatch> inB;
    ASSERT_EQ(Pass(cb.get(), bc.get(), TestObject::Create().get(), false, &inB), S_OK);
    ASSERT_EQ(Pass(ba.get(), ab.get(), inB.get(), true, inA), S_OK);
    // b lets go of its own at once, as a stub does after writing its results.
  }

  static HRESULT Echo(IDispatch* d, int value) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    UINT argErr = 0;
    HRESULT hr = d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argErr);
    VariantClear(&result);
    return hr;
  }

  std::unique_ptr<ObjectExporter> a, b, c;
  std::shared_ptr<Connection> ab, ba, bc, cb, ac, ca;
};

TEST_F(HandOverTest, ThirdApartmentsObjectInAReplyIsKeptUntilTheReceiversLinkCloses) {
  b->SetHandOverHold(ObjectExporter::HandOverHold::kUntilConnectionCloses);
  b->setCallTimeoutMs(50);
  ComPtr<IDispatch> inA;
  HandOver(&inA);
  ASSERT_TRUE(inA);
  // Far past b's call deadline, b still keeps its proxy for a.
  SpinFor(200);
  EXPECT_EQ(b->handOverHolds(), 1u);
  EXPECT_EQ(c->ExternalReferences(), 2u) << "a's own reference and b's kept one";

  ba->Close(S_OK, "done");
  EXPECT_TRUE(SpinUntil([&] { return b->handOverHolds() == 0 && c->ExternalReferences() == 1; }));
  EXPECT_EQ(Echo(inA.get(), 7), S_OK) << "a's own reference holds the object";
  inA = nullptr;
  EXPECT_TRUE(SpinUntil([&] { return TestObject::LiveCount() == 0; }));
}

TEST_F(HandOverTest, ThirdApartmentsObjectInAReplyIsKeptForOneCallDeadlineAtMost) {
  b->setCallTimeoutMs(50);
  ComPtr<IDispatch> inA;
  HandOver(&inA);
  ASSERT_TRUE(inA);
  EXPECT_EQ(b->handOverHolds(), 1u);
  EXPECT_TRUE(SpinUntil([&] { return b->handOverHolds() == 0 && c->ExternalReferences() == 1; }));
  EXPECT_TRUE(ab->IsOpen());
  EXPECT_EQ(Echo(inA.get(), 7), S_OK);
}

TEST_F(HandOverTest, ThirdApartmentsObjectInAReplyIsLetGoWhenTheReceiversLinkClosesBeforeTheDeadline) {
  ComPtr<IDispatch> inA;
  HandOver(&inA);
  ASSERT_TRUE(inA);
  EXPECT_EQ(b->handOverHolds(), 1u);
  inA = nullptr;
  ab->Close(S_OK, "done");
  // Long before the default deadline of 30 s.
  EXPECT_TRUE(SpinUntil([&] { return TestObject::LiveCount() == 0; }, 2000));
  EXPECT_EQ(b->handOverHolds(), 0u);
}

TEST_F(HandOverTest, ObjectGoingHomeInAReplyIsTheObjectItselfThoughTheSenderLetsGoAtOnce) {
  // a calls b's Echo with an object of its own; b's stub lets go of the argument and the result
  // before its reply is sent, and its RELEASE must not overtake the reply.
  ComPtr<IDispatch> echo;
  ASSERT_EQ(Pass(ba.get(), ab.get(), TestObject::Create().get(), false, &echo), S_OK);
  ComPtr<IDispatch> own = TestObject::Create();
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.pdispVal = own.get();
  DISPPARAMS params{&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 0;
  ASSERT_EQ(echo->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argErr), S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(result.pdispVal, own.get()) << "the object came back as something else";
  VariantClear(&result);
  EXPECT_TRUE(SpinUntil([&] { return a->ExternalReferences() == 0; }));
}

// A fourth apartment "g" joined only to c, which was never handed anything of c's.
class ReachTest : public HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    g = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
    Join(g.get(), c.get(), &gc, &cg);
  }
  void TearDown() override {
    g.reset();
    HandOverTest::TearDown();
  }

  // A reference to object id of c as g could make it up.
  ObjectRef GuessedRef(uint64_t id) const {
    ObjectRef ref;
    ref.apartmentId = c->id();
    ref.objectId = id;
    ref.iid = IID_IDispatch;
    return ref;
  }
  // What c answers g's RemAddRef on id.
  HRESULT AddRefFromG(uint64_t id) {
    ComPtr<IDispatch> proxy;
    return gc->ImportWithAddRef(GuessedRef(id), IID_IDispatch, proxy.put_void());
  }

  std::unique_ptr<ObjectExporter> g;
  std::shared_ptr<Connection> gc, cg;
};

TEST_F(ReachTest, AConnectionNeverHandedAnObjectCannotTakeCallOrAskIt) {
  ComPtr<IDispatch> object = TestObject::Create();
  ComPtr<IDispatch> inB;
  ASSERT_EQ(Pass(cb.get(), bc.get(), object.get(), false, &inB), S_OK);
  ComPtr<IDispatch> secondObject = TestObject::Create();
  ComPtr<IDispatch> other;
  ASSERT_EQ(Pass(cb.get(), bc.get(), secondObject.get(), false, &other), S_OK);
  const uint64_t id = c->FindExportOf(object.get())->id();
  const uint64_t otherId = c->FindExportOf(secondObject.get())->id();
  const uint64_t refsBefore = c->ExternalReferences();

  struct Guess {
    const char* name;
    uint64_t id;
  };
  std::vector<Guess> guesses;
  for (uint64_t n = 1; n <= 16; ++n) guesses.push_back({"a small id", n});
  guesses.push_back({"the id after an exported one", id + 1});
  guesses.push_back({"the id before an exported one", id - 1});
  guesses.push_back({"the id after the other exported one", otherId + 1});
  for (const Guess& guess : guesses) {
    EXPECT_EQ(AddRefFromG(guess.id), CO_E_OBJNOTCONNECTED) << guess.name << " " << guess.id;
  }
  EXPECT_EQ(c->ExternalReferences(), refsBefore) << "a guess took a reference";

  // Knowing the real id, g still cannot call it or ask it for an interface without a reference.
  ComPtr<IUnknown> unheld;
  ASSERT_EQ(gc->ImportProxy(GuessedRef(id), 0, IID_IUnknown, unheld.put_void()), S_OK);
  ComPtr<IConnectionPointContainer> asked;
  EXPECT_EQ(unheld->QueryInterface(IID_IConnectionPointContainer, asked.put_void()), CO_E_OBJNOTCONNECTED);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(static_cast<ProxyManager*>(unheld.get())->GetInterface(IID_IDispatch, dispatch.put_void(), nullptr), S_OK);
  EXPECT_EQ(Echo(dispatch.get(), 1), CO_E_OBJNOTCONNECTED);
  dispatch = nullptr;
  unheld = nullptr;

  // Nor take away the references that b holds.
  ReleaseEntry release{id, 5};
  static_cast<FakeTransport*>(gc->transport())->InjectToPeer(EncodeRelease({&release, 1}));
  SpinFor(20);
  EXPECT_TRUE(gc->IsOpen());
  EXPECT_EQ(c->ExternalReferences(), refsBefore);

  // b, which was handed both, reaches them.
  EXPECT_EQ(Echo(inB.get(), 2), S_OK);
  EXPECT_EQ(Echo(other.get(), 3), S_OK);
}

TEST_F(ReachTest, AReferencePassedOnInACallReachesTheObjectFromTheThirdApartment) {
  ComPtr<IDispatch> inB;
  ASSERT_EQ(Pass(cb.get(), bc.get(), TestObject::Create().get(), false, &inB), S_OK);
  // b hands it to a inside a CALL; a takes its own reference at c over its link to c.
  ComPtr<IDispatch> inA;
  ASSERT_EQ(Pass(ba.get(), ab.get(), inB.get(), false, &inA), S_OK);
  inB = nullptr;
  EXPECT_TRUE(SpinUntil([&] { return c->ExternalReferences() == 1; }));
  EXPECT_EQ(Echo(inA.get(), 4), S_OK);
  ComPtr<IConnectionPointContainer> none;
  EXPECT_EQ(inA->QueryInterface(IID_IConnectionPointContainer, none.put_void()), E_NOINTERFACE)
      << "a's remote QueryInterface reaches the object";
}

TEST_F(ReachTest, ObjectIdsAreRandomAboveTheWellKnownOnesAndNeverCounted) {
  std::vector<ComPtr<IDispatch>> objects, proxies;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    objects.push_back(TestObject::Create());
    proxies.emplace_back();
    ASSERT_EQ(Pass(cb.get(), bc.get(), objects.back().get(), false, &proxies.back()), S_OK);
    ids.push_back(c->FindExportOf(objects.back().get())->id());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], kLastWellKnownObjectId) << "export " << i;
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(ids[i], ids[j]);
      EXPECT_GT(ids[i] > ids[j] ? ids[i] - ids[j] : ids[j] - ids[i], 1u << 16)
          << "exports " << j << " and " << i << " got near ids " << ids[j] << " and " << ids[i];
    }
  }
}

TEST_F(ReachTest, AWellKnownObjectIsReachedByItsIdFromAnyConnection) {
  ComPtr<IDispatch> published = TestObject::Create();
  Result<ObjectRef> ref = c->PublishWellKnown(published.get(), IID_IDispatch, 1);
  ASSERT_TRUE(ref.ok()) << ref.error().message;
  EXPECT_EQ(ref.value().objectId, 1u);
  EXPECT_FALSE(c->PublishWellKnown(TestObject::Create().get(), IID_IDispatch, 1).ok()) << "the id is taken";
  EXPECT_FALSE(c->PublishWellKnown(TestObject::Create().get(), IID_IDispatch, kLastWellKnownObjectId + 1).ok());
  EXPECT_FALSE(c->PublishWellKnown(published.get(), IID_IDispatch, 2).ok()) << "exported already";

  ComPtr<IDispatch> inG;
  ASSERT_EQ(gc->ImportWithAddRef(GuessedRef(1), IID_IDispatch, inG.put_void()), S_OK);
  EXPECT_EQ(Echo(inG.get(), 5), S_OK);
  // Its hold keeps it when the peers let go.
  inG = nullptr;
  SpinFor(20);
  EXPECT_NE(c->FindExport(1), nullptr);
  EXPECT_EQ(AddRefFromG(2), CO_E_OBJNOTCONNECTED);
}

}  // namespace
}  // namespace rpc
