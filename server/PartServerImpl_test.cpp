// The part server object in one process: its methods, its broadcast to sinks and its failures.
#include "server/PartServerImpl.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/automation/error_info.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/frame/com_object_factory.h"
#include "server/store/DataModule.h"
#include "server/part_server_test_support.h"
#include "server/store/testing/store_test_support.h"

namespace {

using storetest::AllFields;
using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;

// One event a sink received: its DISPID and its arguments in declaration order.
struct ReceivedEvent {
  DISPID dispid;
  std::vector<OleVariant> args;
};

// A client's event sink: answers IUnknown, IDispatch and IPartServerEvents, records every event
// and answers with a configurable result.
class TestSink final : public IDispatch {
 public:
  // The order vector is shared by a test's sinks, so it shows who was called before whom; each
  // sink's own event list can't. Null is allowed and turns that record off.
  explicit TestSink(std::string name, std::vector<std::string>* order) : name_(std::move(name)), order_(order) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The events interface is a dispinterface, which adds no vtable entries to IDispatch, so the
    // IDispatch pointer answers for all three ids.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_IPartServerEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return queryFailure;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    *p = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                 UINT*) override {
    EXPECT_EQ(flags, DISPATCH_METHOD);
    EXPECT_EQ(result, nullptr);
    ReceivedEvent event{dispid, {}};
    // DISPPARAMS holds the arguments last first, so the walk runs from the highest index down:
    // with three arguments k is 2, 1, 0. Testing before the decrement keeps the unsigned index
    // from wrapping when there are none.
    for (UINT k = params->cArgs; k-- > 0;) event.args.emplace_back(params->rgvarg[k]);
    // The event is recorded before the hook runs and before a failure is returned, so a refusing
    // sink still shows what it was sent.
    events.push_back(std::move(event));
    if (order_) order_->push_back(name_);
    if (onInvoke) onInvoke();
    // EXCEPINFO has a meaning only together with DISP_E_EXCEPTION. By the COM rules the caller
    // frees the strings put into it.
    if (invokeResult == DISP_E_EXCEPTION && info) {
      info->scode = failScode;
      info->bstrDescription = AnsiToBstr(failDescription);
      info->bstrSource = AnsiToBstr("TestSink");
    }
    return invokeResult;
  }

  // Starts at 1 for the test's own reference. A count back at 1 after the server has gone shows
  // that it released all it took.
  ULONG refs = 1;
  std::vector<ReceivedEvent> events;
  HRESULT invokeResult = S_OK;
  HRESULT queryFailure = E_NOINTERFACE;
  SCODE failScode = 0;
  std::string failDescription;
  std::function<void()> onInvoke;

 private:
  std::string name_;
  std::vector<std::string>* order_;
};

// A sink whose client process has gone: every call through its proxy fails as disconnected.
class DeadSink final : public IUnknown {
 public:
  // The answer turns from success to RPC_E_DISCONNECTED once dead is set. A test must set it after
  // Advise, which needs the success, and before the next change, because this object has no Invoke
  // to receive an event.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == DIID_IPartServerEvents) {
      // The proxy answered Advise's check while the client was alive.
      if (!dead) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return dead ? RPC_E_DISCONNECTED : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  bool dead = false;
  ULONG refs = 1;
};

// Each test starts with one fresh server in server_. Further servers come from the same factory
// and work on the same store, so a part added through one can be read through another.
class PartServerTest : public storetest::PartServerTestBase {
 protected:
  PartServerTest() : PartServerTestBase("partserver") {}

  void SetUp() override {
    // A fatal failure in the base's SetUp only leaves that function. The wrapper ends this one
    // too, so no server is requested from a half-made fixture.
    ASSERT_NO_FATAL_FAILURE(PartServerTestBase::SetUp());
    server_ = NewServer();
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    // The server is released first, while what the base fixture set up still exists.
    server_ = nullptr;
    PartServerTestBase::TearDown();
  }

  ComPtr<IPartServer> NewServer() {
    ComPtr<IPartServer> server;
    // The pointer takes over the one reference the factory hands out, so setting it to null
    // destroys the server unless something else holds it.
    EXPECT_EQ(factory_->CreateInstance(nullptr, IPartServer::iid, server.put_void()), S_OK);
    return server;
  }

  ComPtr<IConnectionPoint> EventPoint(IPartServer* server) {
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(server->QueryInterface(IConnectionPointContainer::iid, container.put_void()), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, point.put()), S_OK);
    return point;
  }

  // Connects to the fixture's server when none is given. The returned cookie is what Unadvise
  // needs to end this connection.
  DWORD Advise(IUnknown* sink, IPartServer* server = nullptr) {
    DWORD cookie = 0;
    EXPECT_EQ(EventPoint(server ? server : server_.get())->Advise(sink, &cookie), S_OK);
    return cookie;
  }

  // The values follow the order of AllFields: number, description, price, stock and a reorder
  // level of 2. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void Add(const std::string& number, int32_t onHand, double price = 1.5) {
    OleVariant values = VariantArray({OleVariant(number), OleVariant("desc"), OleVariant(price), OleVariant(onHand),
                                      OleVariant(int32_t{2})});
    ASSERT_EQ(server_->AddPart(AllFields().Raw(), values.Raw()), S_OK);
  }

  // A part that does not exist is no failure here: the result is then empty, so callers check for
  // an array or compare the description.
  OleVariant Get(const std::string& number) {
    OleVariant result;
    BStr bnumber = BStr::FromAnsi(number);
    EXPECT_EQ(server_->GetPart(bnumber.get(), AllFields().Raw(), result.Put()), S_OK);
    return result;
  }

  static ErrorInfoFields TakeErrorInfo() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so the error of a call can
    // be taken once; a second take gives empty fields.
    if (GetErrorInfo(0, info.put()) != S_OK) return {};
    return ReadErrorInfo(info.get());
  }

  // Sinks outlive every server: the fixture releases the servers in TearDown, before they go.
  TestSink& MakeSink(const std::string& name) {
    // The sinks are held by pointer because the vector may move its elements as it grows, while
    // the server and the test keep the addresses of earlier sinks.
    sinks_.push_back(std::make_unique<TestSink>(name, &order_));
    return *sinks_.back();
  }

  std::vector<std::string> order_;
  std::vector<std::unique_ptr<TestSink>> sinks_;
  DeadSink dead_;
  ComPtr<IPartServer> server_;
};

TEST_F(PartServerTest, OwnOnAddArrivesWithTheCallersArraysBeforeAddPartReturns) {
  TestSink& sink = MakeSink("own");
  bool returned = false;
  sink.onInvoke = [&] { EXPECT_FALSE(returned) << "the event came after AddPart returned"; };
  Advise(&sink);
  // Field codes 0 and 3 are the part number and the stock. The lower bound of 1 shows that arrays
  // need not start at 0.
  OleVariant fields = FieldArray({0, 3}, 1);
  OleVariant values = VariantArray({OleVariant("X1"), OleVariant("7")}, 1);
  ASSERT_EQ(server_->AddPart(fields.Raw(), values.Raw()), S_OK);
  returned = true;
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].dispid, 1);
  ASSERT_EQ(sink.events[0].args.size(), 2u);
  // The sink gets the arrays as the caller passed them, with the stock still the text "7"; the
  // stored part read back below has it as the integer 7.
  EXPECT_EQ(Describe(sink.events[0].args[0]), Describe(fields));
  EXPECT_EQ(Describe(sink.events[0].args[1]), Describe(values));
  // Fields the caller did not name read back as an empty text or 0.
  EXPECT_EQ(Describe(Get("X1")), "[0..4: BSTR 'X1', BSTR '', R8 0, I4 7, I4 0]");
}

TEST_F(PartServerTest, SinksAreCalledInSlotOrderAndAFreedSlotIsReused) {
  std::vector<std::string>& order = order_;
  TestSink &a = MakeSink("A"), &b = MakeSink("B"), &c = MakeSink("C"), &d = MakeSink("D");
  DWORD ca = Advise(&a), cb = Advise(&b), cc = Advise(&c);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(cb, 2u);
  EXPECT_EQ(cc, 3u);
  Add("P1", 5);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(EventPoint(server_.get())->Unadvise(ca), S_OK);
  // D connects last but takes slot 1, which A left. The next event therefore reaches it before B
  // and C.
  EXPECT_EQ(Advise(&d), 1u);
  order.clear();
  BStr number = BStr::FromAnsi("P1");
  ASSERT_EQ(server_->DeletePart(number.get()), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "C"}));
  // Cookies start at 1, so 0 names no connection.
  EXPECT_EQ(EventPoint(server_.get())->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(EventPoint(server_.get())->Unadvise(ca), S_OK);  // d now holds slot 1
  EXPECT_EQ(EventPoint(server_.get())->Unadvise(ca), CONNECT_E_NOCONNECTION);
  // B and C are still connected here. Destroying the server has to release them, which the counts
  // below check for all four sinks.
  server_ = nullptr;
  for (TestSink* s : {&a, &b, &c, &d}) EXPECT_EQ(s->refs, 1u) << "the server kept a sink reference";
}

TEST_F(PartServerTest, AFailingSinkEndsTheBroadcastWithItsCodeAndTheChangeStays) {
  struct Row {
    const char* name;
    SCODE scode;
    HRESULT expected;
  } rows[] = {
      {"negative scode is the result", static_cast<SCODE>(0x80041001), static_cast<HRESULT>(0x80041001)},
      {"scode 0 gives E_UNEXPECTED", 0, E_UNEXPECTED},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A server of its own for each row keeps the sinks of the row before out of this broadcast.
    ComPtr<IPartServer> server = NewServer();
    TestSink &first = MakeSink("first"), &second = MakeSink("second");
    first.invokeResult = DISP_E_EXCEPTION;
    first.failScode = row.scode;
    // The final full stop is there on purpose: the description the caller gets below has lost it.
    first.failDescription = "The client refused.";
    Advise(&first, server.get());
    Advise(&second, server.get());
    // The rows share one store, so each adds a different number, F0 and then F1; a repeated number
    // would be refused before any event is fired.
    std::string number = "F" + std::to_string(n++);
    OleVariant values = VariantArray({OleVariant(number)});
    HRESULT hr = server->AddPart(FieldArray({0}).Raw(), values.Raw());
    EXPECT_EQ(hr, row.expected) << row.name;
    ErrorInfoFields error = TakeErrorInfo();
    EXPECT_EQ(error.description, "The client refused") << row.name;
    EXPECT_EQ(error.source, "Vantoro.PartServer") << row.name;
    EXPECT_EQ(error.iid, IPartServer::iid) << row.name;
    EXPECT_TRUE(second.events.empty()) << row.name << ": a later sink was called";
    // The part is read through the fixture's server, not the one that failed, which shows that it
    // reached the store before the sinks were told.
    EXPECT_TRUE(Get(number).IsArray()) << row.name << ": the change was not kept";
    server = nullptr;
  }
}

TEST_F(PartServerTest, ChangesThatFindNothingSucceedWithoutEvents) {
  Add("P1", 5, 2.25);
  TestSink& sink = MakeSink("s");
  Advise(&sink);
  BStr unknown = BStr::FromAnsi("NOPE");
  BStr p1 = BStr::FromAnsi("P1");
  OleVariant priceField = FieldArray({2});
  EXPECT_EQ(server_->ModifyPart(unknown.get(), priceField.Raw(), VariantArray({OleVariant(3.0)}).Raw()), S_OK);
  EXPECT_EQ(server_->DeletePart(unknown.get()), S_OK);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(Describe(Get("P1")), "[0..4: BSTR 'P1', BSTR 'desc', R8 2.25, I4 5, I4 2]");
  // For an unknown number GetPart also succeeds, and the empty result is how the caller learns
  // that there is no such part.
  OleVariant missing;
  EXPECT_EQ(server_->GetPart(unknown.get(), AllFields().Raw(), missing.Put()), S_OK);
  EXPECT_TRUE(missing.IsEmpty());
}

// A change the store cannot make fails with the store's message instead of passing for done.
TEST_F(PartServerTest, ChangesTheStoreRefusesFailWithItsMessageAndWithoutEvents) {
  struct Row {
    const char* name;
    const char* partNumber;  // ModifyPart's part; nullptr: AddPart
    std::vector<int32_t> fields;
    std::vector<OleVariant> values;
    const char* message;
  };
  // Each row breaks one rule of the store. The stock of 3000000000 is above 2147483647, the
  // largest 32-bit integer, and the rename also carries a new description, which must not be kept
  // when the number is refused.
  const Row rows[] = {
      {"price as text", "P1", {2}, {OleVariant("abc")}, "Invalid variant type conversion"},
      {"price too large", "P1", {2}, {OleVariant(1e30)}, "Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))"},
      {"stock beyond 32 bits", "P1", {3}, {OleVariant(3000000000.0)}, "Invalid variant type conversion"},
      {"rename onto another part", "P1", {0, 1}, {OleVariant("P2"), OleVariant("x")}, "Part number P2 is already in use."},
      {"add a number in use", nullptr, {0, 1}, {OleVariant("P2"), OleVariant("x")}, "Part number P2 is already in use."},
  };
  // P2 has to exist for the two rows that try to take its number; P1 is the part the other rows
  // try to change.
  Add("P1", 5, 2.25);
  Add("P2", 7, 1.5);
  TestSink& sink = MakeSink("s");
  Advise(&sink);
  // All rows work on the same two parts without a reset, so a row that left a trace would also
  // fail the checks of the rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OleVariant fields = FieldArray(row.fields);
    OleVariant values = VariantArray(row.values);
    HRESULT hr;
    if (row.partNumber) {
      BStr number = BStr::FromAnsi(row.partNumber);
      hr = server_->ModifyPart(number.get(), fields.Raw(), values.Raw());
    } else {
      hr = server_->AddPart(fields.Raw(), values.Raw());
    }
    EXPECT_EQ(hr, E_UNEXPECTED);
    EXPECT_EQ(TakeErrorInfo().description, row.message);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(Describe(Get("P1")), "[0..4: BSTR 'P1', BSTR 'desc', R8 2.25, I4 5, I4 2]");
    EXPECT_EQ(Describe(Get("P2")), "[0..4: BSTR 'P2', BSTR 'desc', R8 1.5, I4 7, I4 2]");
    // The count would show a record left behind by the refused AddPart, which reading P1 and P2
    // alone would miss.
    EXPECT_EQ(PartDM->tblParts.RecordCount(), 2);
  }
  BStr p1 = BStr::FromAnsi("P1");
  // A refused change must not leave the table in the middle of an edit, or this valid one would
  // fail as well.
  EXPECT_EQ(server_->ModifyPart(p1.get(), FieldArray({3}).Raw(), VariantArray({OleVariant(6)}).Raw()), S_OK)
      << "the next change goes through";
  // The sink was connected throughout, so a count of one also confirms that none of the refused
  // rows fired an event.
  EXPECT_EQ(sink.events.size(), 1u);
}

TEST_F(PartServerTest, DeletingTwiceAnnouncesOnlyTheFirst) {
  Add("P1", 5);
  TestSink& sink = MakeSink("s");
  Advise(&sink);
  BStr p1 = BStr::FromAnsi("P1");
  EXPECT_EQ(server_->DeletePart(p1.get()), S_OK);
  // The part is already gone, yet the call succeeds; only the event tells a real deletion from one
  // that found nothing.
  EXPECT_EQ(server_->DeletePart(p1.get()), S_OK);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].dispid, 2);
  EXPECT_EQ(Describe(sink.events[0].args[0]), "BSTR 'P1'");
}

TEST_F(PartServerTest, UsePartAnnouncesTheNewStockOrRefusesWithTheMessage) {
  Add("P1", 5);
  TestSink& sink = MakeSink("s");
  Advise(&sink);
  BStr p1 = BStr::FromAnsi("P1");
  // Six is one more than the stock of 5. The refusal must leave the stock alone, or taking exactly
  // 5 below would fail.
  EXPECT_EQ(server_->UsePart(p1.get(), 6), E_UNEXPECTED);
  EXPECT_EQ(TakeErrorInfo().description,
            "You requested 6 of part P1.  That part currently has an onhand quantity of 5.");
  EXPECT_TRUE(sink.events.empty());
  BStr unknown = BStr::FromAnsi("Part #");
  EXPECT_EQ(server_->UsePart(unknown.get(), 1), E_UNEXPECTED);
  EXPECT_EQ(TakeErrorInfo().description, "Unknown part number Part #.");
  EXPECT_TRUE(sink.events.empty());

  EXPECT_EQ(server_->UsePart(p1.get(), 5), S_OK);
  ASSERT_EQ(sink.events.size(), 1u);
  const auto& event = sink.events[0];
  EXPECT_EQ(event.dispid, 3);
  EXPECT_EQ(Describe(event.args[0]), "BSTR 'P1'");
  // The event names the changed field and its new value, not the quantity used: field 3 is the
  // stock, and 5 - 5 leaves 0.
  EXPECT_EQ(Describe(event.args[1]), "[0..0: I4 3]");
  EXPECT_EQ(Describe(event.args[2]), "[0..0: I4 0]");
  // The type is checked apart from the contents: an array of plain integers would be VT_ARRAY |
  // VT_I4.
  EXPECT_EQ(event.args[1].Type(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(event.args[2].Type(), VT_ARRAY | VT_VARIANT);
}

TEST_F(PartServerTest, GetPartThroughInvokeEqualsTheEarlyBoundAnswer) {
  Add("P1", 5, 12.5);
  ComPtr<IDispatch> dispatch = server_.As<IDispatch>();
  ASSERT_TRUE(dispatch);
  // Code 7 names no field, so its place in the answer stays EMPTY, and the answer keeps the lower
  // bound of 1.
  OleVariant fields = FieldArray({4, 0, 7}, 1);
  VARIANT args[2];
  args[0] = fields.Raw();  // the last parameter first
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  BStr p1 = BStr::FromAnsi("P1");
  // Both arguments only borrow from fields and p1, which free the array and the string. Clearing
  // args as well would free them twice.
  args[1].bstrVal = p1.get();
  DISPPARAMS params{args, nullptr, 2, 0};
  OleVariant late;
  EXCEPINFO info{};
  // DISPID 2 is GetPart on this interface. The events have their own numbering, where 2 announces
  // a deletion.
  ASSERT_EQ(dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, late.Put(), &info, nullptr), S_OK);
  OleVariant early;
  ASSERT_EQ(server_->GetPart(p1.get(), fields.Raw(), early.Put()), S_OK);
  EXPECT_EQ(Describe(late), Describe(early));
  EXPECT_EQ(Describe(early), "[1..3: I4 2, BSTR 'P1', EMPTY]");
}

TEST_F(PartServerTest, AFailureThroughInvokeIsAnExceptionWithTheDescription) {
  ComPtr<IDispatch> dispatch = server_.As<IDispatch>();
  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_I4;
  // The quantity comes first because the arguments are stored in reverse; the part number follows
  // in args[1].
  args[0].lVal = 1;
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  BStr number = BStr::FromAnsi("ZZ");
  args[1].bstrVal = number.get();
  DISPPARAMS params{args, nullptr, 2, 0};
  EXCEPINFO info{};
  // DISPID 6 is UsePart. Invoke itself returns DISP_E_EXCEPTION, and the method's own result moves
  // to the scode field checked below.
  EXPECT_EQ(dispatch->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(BstrToAnsi(info.bstrDescription), "Unknown part number ZZ.");
  EXPECT_EQ(BstrToAnsi(info.bstrSource), "Vantoro.PartServer");
  EXPECT_EQ(info.scode, E_UNEXPECTED);
  // Invoke allocated the strings in info, and they belong to the caller.
  ClearExcepInfo(&info);
}

TEST_F(PartServerTest, ASinkWhoseClientIsGoneIsDroppedAndTheLaterSinksStillHearTheChange) {
  DeadSink& dead = dead_;
  TestSink& later = MakeSink("later");
  // The dead sink connects first and so has the earlier slot; a broadcast that stopped at it would
  // never reach the later sink.
  DWORD deadCookie = Advise(&dead);
  Advise(&later);
  dead.dead = true;
  Add("P1", 5);
  ASSERT_EQ(later.events.size(), 1u);
  // The failing Unadvise proves that the broadcast itself removed the connection, and the count
  // below that its reference was released.
  EXPECT_EQ(EventPoint(server_.get())->Unadvise(deadCookie), CONNECT_E_NOCONNECTION) << "the dead sink stayed";
  EXPECT_EQ(dead.refs, 1u);
  Add("P2", 5);
  EXPECT_EQ(later.events.size(), 2u);
}

TEST_F(PartServerTest, AFieldArrayThatIsNoArrayFailsOnceAPartIsRead) {
  // The value 3 would be a valid field code, but it is a bare integer and not an array of codes.
  OleVariant notArray(int32_t{3});
  OleVariant rows;
  EXPECT_EQ(server_->GetAll(notArray.Raw(), rows.Put()), S_OK) << "an empty table does not look at the fields";
  Add("P1", 5);
  // The same argument fails now because reading a part asks for the bounds of the field array.
  EXPECT_EQ(server_->GetAll(notArray.Raw(), rows.Put()), E_UNEXPECTED);
  EXPECT_TRUE(rows.IsEmpty());
  EXPECT_EQ(TakeErrorInfo().description, "Variant is not an array");
}

TEST_F(PartServerTest, EveryObjectRegistersItselfAsTheRunningObjectUntilItGoes) {
  ComPtr<IUnknown> running;
  ASSERT_EQ(GetActiveObject(CLSID_PartServer, nullptr, running.put()), S_OK);
  // COM promises one fixed pointer per object only for IUnknown, so both sides are compared as
  // that interface.
  EXPECT_EQ(running.get(), server_.As<IUnknown>().get());
  // This reference would keep the object alive, and registered, after server_ lets go of it.
  running = nullptr;
  server_ = nullptr;
  EXPECT_EQ(GetActiveObject(CLSID_PartServer, nullptr, running.put()), MK_E_UNAVAILABLE);
}

}  // namespace
