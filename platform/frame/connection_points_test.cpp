/*
 * Drives connection points with counting test sinks and checks three things: the cookies and
 * results they give, the order in which sinks are called, and the references left over.
 * ConnectionPointTest works as a COM client does, through a factory-made object and the
 * enumerators of its point, while BroadcastTest fires through the container's own Broadcast. Sinks
 * append to a shared log string, so one comparison shows who was called, in which order and with
 * which arguments. Both fixtures drop their references before checking counts, so a test that
 * leaks a reference on the object or a sink fails in the fixture's destructor.
 */
#include "platform/frame/connection_points.h"

#include <gtest/gtest.h>

#include "platform/automation/bstr.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/testing/frame_test_support.h"

namespace frame_test {
namespace {

// An object with one event connection point, sinks A to F, and the broadcast the part server
// makes: enumerate the connections and call each sink in turn.
class ConnectionPointTest : public ::testing::Test {
 protected:
  // The library must be built before the factory, which takes its pointer; the order of the member
  // declarations ensures this, not the order written here.
  ConnectionPointTest() : library(MakeTestLibrary()), factory(MakeFactory(library.lib.get())) {
    // Cleared before the object is made, because the destructor expects exactly one destroyed
    // object.
    g_census = {};
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IConnectionPointContainer, container.put_void()), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID_ITestEvents, point.put()), S_OK);
  }
  // The references are dropped by hand because members are destroyed only after this body has run,
  // and the checks below need the object gone. A test may already have set them to null.
  ~ConnectionPointTest() override {
    point = nullptr;
    container = nullptr;
    EXPECT_EQ(g_census.destroyed, 1) << "the object is still alive";
    for (TestSink* sink : {&a, &b, &c, &d, &e, &f})
      EXPECT_EQ(sink->refs, 1u) << "a reference to a sink was left behind";
    EXPECT_EQ(ComServerObjectCount(), 0);
  }

  // A refused Advise is reported but does not stop the test. The cookie is then normally 0, which
  // names no slot.
  DWORD Connect(TestSink& sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink.Unknown(), &cookie), S_OK);
    return cookie;
  }

  // Calls every connected sink through an enumerator made now.
  void Broadcast() {
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    Walk(connections.get());
  }
  // Asks for one connection at a time, so each slot is read only after the previous sink's call
  // has returned. Larger batches would hide changes made from inside a call. The limit of 100
  // rounds turns an enumerator that never ends into a failure instead of a hang.
  void Walk(IEnumConnections* connections) {
    for (int round = 0; round < 100; ++round) {
      CONNECTDATA data{};
      if (connections->Next(1, &data, nullptr) != S_OK) return;
      // Takes over the reference Next handed out, so it is given back at the end of the round,
      // even when an assertion leaves early.
      ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(data.pUnk);
      ComPtr<IDispatch> events;
      // A failed ASSERT leaves only this helper; the test that called it goes on.
      ASSERT_EQ(sink->QueryInterface(DIID_ITestEvents, events.put_void()), S_OK);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      ASSERT_EQ(events->Invoke(kOnThing, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
    }
    ADD_FAILURE() << "the enumerator did not end";
  }

  // The (cookie, name) pairs an enumerator delivers, read one at a time.
  std::string Cookies(IEnumConnections* connections) {
    std::string text;
    CONNECTDATA data{};
    for (int round = 0; round < 100 && connections->Next(1, &data, nullptr) == S_OK; ++round) {
      // Cookies are joined without a separator: 2 and 3 read "23". This stays unambiguous only
      // while cookies have one digit.
      text += std::to_string(data.dwCookie);
      data.pUnk->Release();
    }
    return text;
  }

  // The log comes before the sinks that take its address, and the sinks come before the pointers
  // to the object, so they outlive whatever may still refer to them during destruction.
  std::string log;
  TestSink a{"A", &log}, b{"B", &log}, c{"C", &log}, d{"D", &log}, e{"E", &log}, f{"F", &log};
  TestLibrary library;
  ComPtr<TAutoObjectFactory> factory;
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
};

TEST_F(ConnectionPointTest, SinksAreCalledInConnectionOrder) {
  EXPECT_EQ(Connect(a), 1u);
  EXPECT_EQ(Connect(b), 2u);
  EXPECT_EQ(Connect(c), 3u);
  Broadcast();
  EXPECT_EQ(log, "ABC");
}

// Calls follow slot order, not the time of connecting. A leaves slot 1, D takes it and gets cookie
// 1, so the slots hold D, B, C although D connected last.
TEST_F(ConnectionPointTest, FreedSlotIsReusedAndCalledFirst) {
  DWORD cookieA = Connect(a);
  Connect(b);
  Connect(c);
  ASSERT_EQ(point->Unadvise(cookieA), S_OK);
  // Unadvise gives the slot's reference back at once, not when the slot is filled again.
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(Connect(d), 1u);
  Broadcast();
  EXPECT_EQ(log, "DBC");
}

TEST_F(ConnectionPointTest, UnadviseOfNoConnectionIsRefused) {
  DWORD cookie = Connect(a);
  struct Row {
    const char* name;
    DWORD cookie;
  };
  // Empties the only slot, so the same cookie can serve below as one already used. Zero lies below
  // the first cookie, and 7 and 0xFFFFFFFF lie beyond the single slot.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  for (Row row : {Row{"zero", 0}, Row{"already unadvised", cookie}, Row{"never given", 7},
                  Row{"huge", 0xFFFFFFFF}}) {
    HRESULT hr = point->Unadvise(row.cookie);
    EXPECT_EQ(hr, CONNECT_E_NOCONNECTION) << row.name << ": got " << HResultHex(hr);
  }
}

TEST_F(ConnectionPointTest, SinkWithoutTheEventInterfaceIsNotConnected) {
  TestSink plain("P", &log, /*answersEvents=*/false);
  // Starts at a value Advise would not give here, so the 0 expected below proves that a refusal
  // writes the cookie.
  DWORD cookie = 99;
  EXPECT_EQ(point->Advise(plain.Unknown(), &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(plain.refs, 1u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(Connect(a), 1u) << "the refused sink took a slot";
}

TEST_F(ConnectionPointTest, EnumeratorSkipsSinkThatLeftBeforeItsTurn) {
  Connect(a);
  DWORD cookieB = Connect(b);
  Connect(c);
  // Runs inside A's call, while the walk stands between slots 1 and 2. Capturing the local cookie
  // by reference is sound because Broadcast returns before the test body ends.
  a.duringInvoke = [&] { point->Unadvise(cookieB); };
  Broadcast();
  EXPECT_EQ(log, "AC");
}

TEST_F(ConnectionPointTest, EnumeratorDeliversTheNewSinkOfARefilledSlot) {
  Connect(a);
  DWORD cookieB = Connect(b);
  Connect(c);
  // Slot 2 is emptied and refilled before the walk reaches it, so E is called in B's place,
  // between A and C.
  a.duringInvoke = [&] {
    point->Unadvise(cookieB);
    EXPECT_EQ(Connect(e), cookieB);
  };
  Broadcast();
  EXPECT_EQ(log, "AEC");
}

TEST_F(ConnectionPointTest, EnumeratorDoesNotVisitSlotsAddedAfterIt) {
  Connect(a);
  Connect(b);
  // Slot 3 appears while an enumerator made for two slots is under way, so F has to wait for the
  // next broadcast.
  a.duringInvoke = [&] { EXPECT_EQ(Connect(f), 3u); };
  Broadcast();
  EXPECT_EQ(log, "AB");
  log.clear();
  // Without this the second broadcast would connect F again, into slot 4, and the expected cookie
  // 3 would fail.
  a.duringInvoke = nullptr;
  Broadcast();
  EXPECT_EQ(log, "ABF");
}

TEST_F(ConnectionPointTest, EnumeratorMadeBeforeAChangeReadsSlotsWhenItGetsThere) {
  Connect(a);
  DWORD cookieB = Connect(b);
  DWORD cookieC = Connect(c);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  point->Unadvise(cookieB);
  point->Unadvise(cookieC);
  EXPECT_EQ(Connect(d), cookieB);
  Connect(e);  // refills slot 3, which the enumerator knew
  Connect(f);  // slot 4, made after it
  // The slots now hold A, D, E, F, but the enumerator was made when there were three, so it ends
  // after E.
  Walk(connections.get());
  EXPECT_EQ(log, "ADE");
}

TEST_F(ConnectionPointTest, NextReportsWhetherItDeliveredAllItWasAskedFor) {
  Connect(a);
  Connect(b);
  Connect(c);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  ASSERT_EQ(connections->Next(2, data, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, 1u);
  EXPECT_EQ(data[1].dwCookie, 2u);
  EXPECT_EQ(data[0].pUnk, a.Unknown());
  data[0].pUnk->Release();
  data[1].pUnk->Release();
  // One connection is left for a request of two, so the result is S_FALSE with a count of 1. Only
  // data[0] was delivered by this call and has to be released.
  ASSERT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].pUnk, c.Unknown());
  data[0].pUnk->Release();
  EXPECT_EQ(connections->Next(1, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // The count may be left out only when a single element is asked for, as the helpers above do.
  EXPECT_EQ(connections->Next(2, data, nullptr), E_POINTER);
}

TEST_F(ConnectionPointTest, SkipResetAndCloneMoveThroughTheSameSlots) {
  Connect(a);
  Connect(b);
  Connect(c);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  // Moves to slot 2. The clone copies that position and then moves on its own: reading the
  // original to its end does not use up the clone.
  EXPECT_EQ(connections->Skip(1), S_OK);
  ComPtr<IEnumConnections> clone;
  ASSERT_EQ(connections->Clone(clone.put()), S_OK);
  EXPECT_EQ(Cookies(connections.get()), "23");
  EXPECT_EQ(Cookies(clone.get()), "23") << "the clone starts where its original was";
  EXPECT_EQ(connections->Reset(), S_OK);
  // Only three slots exist, so skipping five reports S_FALSE and leaves the enumerator at its end.
  // The next read gives nothing until Reset.
  EXPECT_EQ(connections->Skip(5), S_FALSE);
  EXPECT_EQ(Cookies(connections.get()), "");
  connections->Reset();
  EXPECT_EQ(Cookies(connections.get()), "123");
}

TEST_F(ConnectionPointTest, EnumeratorKeepsTheObjectAlive) {
  Connect(a);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  // From here the enumerator holds the last reference on the object, and releasing it below must
  // destroy the object and its sink list.
  point = nullptr;
  container = nullptr;
  EXPECT_EQ(g_census.destroyed, 0);
  EXPECT_EQ(Cookies(connections.get()), "1");
  connections = nullptr;
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(a.refs, 1u) << "the destroyed object still holds its sink";
}

TEST_F(ConnectionPointTest, DestroyedObjectReleasesItsSinks) {
  Connect(a);
  Connect(b);
  // One reference is the sink's initial one, the other is held by its slot.
  EXPECT_EQ(a.refs, 2u);
  point = nullptr;
  container = nullptr;
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

TEST_F(ConnectionPointTest, ContainerFindsOnlyItsEventInterface) {
  ComPtr<IConnectionPoint> other;
  // The object does answer ITestServer through QueryInterface, but it has no connection point for
  // it, and the two must not be confused.
  EXPECT_EQ(container->FindConnectionPoint(IID_ITestServer, other.put()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(container->FindConnectionPoint(DIID_ITestEvents, nullptr), E_POINTER);
}

TEST_F(ConnectionPointTest, ContainerEnumeratesItsOnePoint) {
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint* found[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  // The enumerator hands out the very point FindConnectionPoint gave, with a reference of its own
  // that is released next.
  EXPECT_EQ(found[0], point.get());
  found[0]->Release();
  points->Reset();
  EXPECT_EQ(points->Skip(1), S_OK);
  // Reset and Skip(1) have passed the only point, so nothing is delivered and nothing needs
  // releasing.
  EXPECT_EQ(points->Next(1, found, nullptr), S_FALSE);
  ComPtr<IEnumConnectionPoints> clone;
  EXPECT_EQ(points->Clone(clone.put()), S_OK);
}

TEST_F(ConnectionPointTest, PointKnowsItsInterfaceAndContainer) {
  IID iid = GUID_NULL;
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID_ITestEvents);
  ComPtr<IConnectionPointContainer> owner;
  ASSERT_EQ(point->GetConnectionPointContainer(owner.put()), S_OK);
  EXPECT_EQ(owner.get(), container.get());
  // The container is answered on the object's identity; the point is an object of its own.
  ComPtr<IUnknown> objectIdentity, containerIdentity, pointIdentity;
  // COM compares identity by the IUnknown pointer, so the container and ITestServer must lead to
  // the same one.
  container->QueryInterface(IID_IUnknown, containerIdentity.put_void());
  ComPtr<ITestServer> server;
  ASSERT_EQ(container->QueryInterface(IID_ITestServer, server.put_void()), S_OK);
  server->QueryInterface(IID_IUnknown, objectIdentity.put_void());
  EXPECT_EQ(containerIdentity.get(), objectIdentity.get());
  point->QueryInterface(IID_IUnknown, pointIdentity.put_void());
  EXPECT_EQ(static_cast<void*>(pointIdentity.get()), static_cast<void*>(point.get()));
  ComPtr<IConnectionPointContainer> again;
  // A point does not pass for its container; a client gets there through
  // GetConnectionPointContainer.
  EXPECT_EQ(point->QueryInterface(IID_IConnectionPointContainer, again.put_void()), E_NOINTERFACE);
}

TEST(ConnectionPoints, SinglePointTakesOneSink) {
  g_census = {};
  std::string log;
  TestSink first("1", &log), second("2", &log);
  {
    auto* raw = new TTestServer();
    // Creates the container, so it must run before ConnectionPoints() is used.
    raw->Initialize();
    // Ends with the inner block, which destroys the object before the counts below are checked.
    ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(raw->GetUnknown());
    TConnectionPoint* single = raw->ConnectionPoints()->CreateConnectionPoint(IID_IDispatch, TConnectionKind::ckSingle);
    DWORD cookie = 0;
    EXPECT_EQ(single->Advise(first.Unknown(), &cookie), S_OK);
    EXPECT_EQ(single->Advise(second.Unknown(), &cookie), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(single->SinkCount(), 1u);
  }
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

TEST(ConnectionPoints, ConnectStepCanRefuseASink) {
  g_census = {};
  std::string log;
  TestSink sink("S", &log);
  std::vector<bool> told;
  {
    auto* raw = new TTestServer();
    raw->Initialize();
    ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(raw->GetUnknown());
    bool refuse = true;
    TConnectionPoint* cp = raw->ConnectionPoints()->CreateConnectionPoint(
        DIID_ITestEvents, TConnectionKind::ckMulti, [&](IUnknown*, bool connecting) -> HRESULT {
          told.push_back(connecting);
          // Refuses only while connecting; the result of the disconnect notice is ignored anyway.
          return connecting && refuse ? CONNECT_E_CANNOTCONNECT : S_OK;
        });
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink.Unknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cp->SinkCount(), 0u);
    refuse = false;
    EXPECT_EQ(cp->Advise(sink.Unknown(), &cookie), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  }
  // The refused attempt, the accepted one, then the removal. The refused sink gets no disconnect
  // notice, since it was never stored.
  EXPECT_EQ(told, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(sink.refs, 1u);
}

// A sink for the broadcast: records each call's DISPID and its arguments as they arrive (slot 0
// first), and answers its question and its call with the results it is given.
class ScriptedSink final : public IDispatch {
 public:
  ScriptedSink(std::string name, std::string* log) : name_(std::move(name)), log_(log) {}

  ULONG refs = 1;
  HRESULT queryResult = S_OK;
  HRESULT invokeResult = S_OK;
  EXCEPINFO exception{};  // copied into the caller's information when invokeResult is DISP_E_EXCEPTION

  // The scripted result applies only to the event interface. IUnknown is still answered, so a
  // connected sink can be made to fail just the question a broadcast asks.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IDispatch*>(this);
    } else if (riid == DIID_ITestEvents) {
      if (FAILED(queryResult)) return queryResult;
      *ppv = static_cast<IDispatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes: the sinks are fixture members, and the tests read the count
  // afterwards.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  // Writes for example "A1(2,first)": name, DISPID, then the arguments from slot 0 up. A "["
  // instead of "(" shows flags other than exactly DISPATCH_METHOD. The entry is written before the
  // result is returned, so a failing call is logged too.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO* info, UINT*) override {
    *log_ += name_ + std::to_string(id) + (flags == DISPATCH_METHOD ? "(" : "[");
    for (UINT k = 0; k < params->cArgs; ++k) {
      const VARIANT& v = params->rgvarg[k];
      *log_ += (k ? "," : "") + (v.vt == VT_BSTR ? BstrToAnsi(v.bstrVal) : v.vt == VT_I4 ? std::to_string(v.lVal) : "?");
    }
    *log_ += ")";
    if (invokeResult == DISP_E_EXCEPTION && info) {
      *info = exception;
      // The receiver of exception information frees its strings, so it gets its own copy; sharing
      // the pointer would free the description twice, as the fixture frees the original. The other
      // strings are passed on as they are and must stay null.
      info->bstrDescription = exception.bstrDescription ? SysAllocString(exception.bstrDescription) : nullptr;
    }
    return invokeResult;
  }
  IUnknown* Unknown() { return static_cast<IDispatch*>(this); }

 private:
  std::string name_;
  std::string* log_;
};

// The one broadcast of the frame, on an object with the ITestEvents point and sinks A, B and C.
class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest() {
    g_census = {};
    object_ = new TTestServer();
    object_->Initialize();
    unknown_ = ComPtr<IUnknown>::Attach(object_->GetUnknown());
    // Made without a factory, the object has no points of its own yet.
    point_ = object_->ConnectionPoints()->CreateConnectionPoint(DIID_ITestEvents, TConnectionKind::ckMulti);
    // Connecting in this order gives A, B and C the cookies 1, 2 and 3, which the tests rely on.
    for (ScriptedSink* sink : {&a, &b, &c}) {
      DWORD cookie = 0;
      EXPECT_EQ(point_->Advise(sink->Unknown(), &cookie), S_OK);
    }
  }
  ~BroadcastTest() override {
    // Must come before the checks, since the object's destruction is what releases the sinks.
    unknown_ = nullptr;
    EXPECT_EQ(g_census.destroyed, 1) << "the object is still alive";
    for (ScriptedSink* sink : {&a, &b, &c}) EXPECT_EQ(sink->refs, 1u) << "a reference to a sink was left behind";
    SysFreeString(b.exception.bstrDescription);
  }

  // Fires OnThing with a string and a number, in declaration order.
  void Fire() {
    BStr text = BStr::FromAnsi("first");
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_BSTR;
    // Borrowed from text, which outlives the broadcast and frees the string. Clearing the variant
    // here would free it a second time.
    first.bstrVal = text.get();
    VARIANT second;
    VariantInit(&second);
    second.vt = VT_I4;
    second.lVal = 2;
    object_->ConnectionPoints()->Broadcast(DIID_ITestEvents, kOnThing, {&first, &second});
  }

  std::string log;
  ScriptedSink a{"A", &log}, b{"B", &log}, c{"C", &log};
  TTestServer* object_ = nullptr;
  ComPtr<IUnknown> unknown_;
  TConnectionPoint* point_ = nullptr;
};

TEST_F(BroadcastTest, EverySinkGetsTheMethodCallInCookieOrderWithTheLastArgumentInSlotZero) {
  Fire();
  EXPECT_EQ(log, "A1(2,first)B1(2,first)C1(2,first)");
  EXPECT_EQ(point_->SinkCount(), 3u);
}

TEST_F(BroadcastTest, AnUnreachableSinkIsUnadvisedAndTheOthersStillHearTheEvent) {
  struct Row {
    const char* name;
    bool inQuestion;  // the sink's answer to the question for the event interface, else to the call
    HRESULT hr;
  };
  // Every row needs all three sinks connected at its start, so each one ends by connecting B
  // again. When the question fails, B gets no call and is missing from the log; when the call
  // fails, its entry is there.
  for (const Row& row : {Row{"DisconnectedCall", false, RPC_E_DISCONNECTED},
                         Row{"UnavailableCall", false, RPC_S_SERVER_UNAVAILABLE_HR},
                         Row{"TimedOutCall", false, RPC_E_TIMEOUT},
                         Row{"DisconnectedQuestion", true, RPC_E_DISCONNECTED},
                         Row{"TimedOutQuestion", true, RPC_E_TIMEOUT}}) {
    SCOPED_TRACE(row.name);
    log.clear();
    b.queryResult = row.inQuestion ? row.hr : S_OK;
    b.invokeResult = row.inQuestion ? S_OK : row.hr;
    EXPECT_NO_THROW(Fire());
    EXPECT_EQ(log, row.inQuestion ? "A1(2,first)C1(2,first)" : "A1(2,first)B1(2,first)C1(2,first)");
    EXPECT_EQ(point_->SinkCount(), 2u);
    EXPECT_EQ(b.refs, 1u);
    // Has to precede Advise, which asks for the event interface too and would be refused with the
    // scripted failure.
    b.queryResult = b.invokeResult = S_OK;
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(b.Unknown(), &cookie), S_OK);
    EXPECT_EQ(cookie, 2u) << "the dropped sink's slot is the first free one";
  }
}

TEST_F(BroadcastTest, AFailedCallEndsTheBroadcastWithTheExceptionInformationItGave) {
  b.invokeResult = DISP_E_EXCEPTION;
  b.exception.scode = E_ACCESSDENIED;
  b.exception.dwHelpContext = 42;
  // The trailing full stop and blank are there to be stripped: the message expected below is "The
  // sink refused". The fixture's destructor frees the string.
  b.exception.bstrDescription = AnsiToBstr("The sink refused. ");
  try {
    Fire();
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), "The sink refused");
    EXPECT_EQ(e.ErrorCode(), E_ACCESSDENIED);
    EXPECT_EQ(e.HelpContext(), 42);
  }
  // C is missing because the failure ends the broadcast at B; A had already been called.
  EXPECT_EQ(log, "A1(2,first)B1(2,first)");
  EXPECT_EQ(point_->SinkCount(), 3u) << "a sink that answered is kept";
}

TEST_F(BroadcastTest, AFailureWithoutInformationRaisesItsCodeWithTheSystemsText) {
  b.invokeResult = E_FAIL;
  try {
    Fire();
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), E_FAIL);
    EXPECT_EQ(e.Message(), OleErrorMessage(E_FAIL));
  }
  EXPECT_EQ(log, "A1(2,first)B1(2,first)");
}

TEST_F(BroadcastTest, ASinkThatNoLongerAnswersTheEventInterfaceEndsTheBroadcast) {
  b.queryResult = E_NOINTERFACE;
  // Handlers are tried in order, so the one for EOleSysError stands first and the general one
  // cannot take a system error unnoticed.
  try {
    Fire();
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleSysError&) {
    ADD_FAILURE() << "raised as a system error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Interface not supported");
  }
  EXPECT_EQ(log, "A1(2,first)");
}

TEST_F(BroadcastTest, AnInterfaceWithoutAPointRaisesNoConnection) {
  try {
    object_->ConnectionPoints()->Broadcast(IID_IUnrelated, kOnThing, {});
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), CONNECT_E_NOCONNECTION);
  }
  // The connected sinks belong to another interface's point and must hear nothing.
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace frame_test
