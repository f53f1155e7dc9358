// The client's part server component against real part server objects in this process: how it
// attaches to the running object, its wrappers and their failures, and how the server's events
// reach (or do not reach) its handlers.
#include "contract/Vantoro_TLB_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "clients/common/client_test_support.h"
#include "platform/activation/client/activation.h"
#include "platform/rpc/apartment.h"
#include "platform/automation/error_info.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/gui/application.h"

namespace {

using clienttest::AllFields;
using clienttest::CountingPartServer;
using clienttest::Describe;
using clienttest::FieldArray;
using clienttest::VariantArray;
using Vantoro_TLB::TPartServer;

// One handler call as the component delivered it.
struct Heard {
  // Name of the handler that ran, written by the handler itself and not derived from a DISPID.
  std::string event;
  // The arguments in the handler's own parameter order, without the sender. They are kept as text
  // because the variants belong to the sink and last only for the call.
  std::vector<std::string> args;
};

// The recording handlers capture the fixture, so a component must be destroyed before it. The
// tests hold components in local variables, which go when the test body ends.
class PartServerProxyTest : public clienttest::PartServerFixture {
 protected:
  // A component whose three handlers record what they hear.
  std::unique_ptr<TPartServer> MakeComponent() {
    // Without an owner, the returned unique_ptr alone decides when the component is destroyed,
    // which several tests do on purpose to see what it leaves behind.
    auto component = std::make_unique<TPartServer>(nullptr);
    // A plain pointer for comparing with the sender. It stays right when the unique_ptr is handed
    // to the caller, because the component itself does not move.
    TPartServer* self = component.get();
    component->OnAdd = [this, self](TObject* sender, const OleVariant& fields, const OleVariant& values) {
      EXPECT_EQ(sender, self);
      heard_.push_back({"OnAdd", {Describe(fields), Describe(values)}});
    };
    component->OnDelete = [this, self](TObject* sender, OleVariant& number) {
      EXPECT_EQ(sender, self);
      heard_.push_back({"OnDelete", {Describe(number)}});
    };
    component->OnModify = [this, self](TObject* sender, OleVariant& number, const OleVariant& fields,
                                       const OleVariant& values) {
      EXPECT_EQ(sender, self);
      heard_.push_back({"OnModify", {Describe(number), Describe(fields), Describe(values)}});
    };
    return component;
  }

  // Calls the sink directly, as a server would, and returns its HRESULT. The arguments are given
  // in declaration order. The vector is taken by value, so its variants stay alive until the call
  // is over.
  static HRESULT Invoke(IDispatch* sink, DISPID id, std::vector<OleVariant> declarationOrder) {
    std::vector<VARIANT> argSlots;
    // IDispatch expects the last argument first, so the list is walked backwards: {number, fields}
    // becomes the slots [fields, number]. The slots are plain VARIANT structures that are not
    // cleared here, as declarationOrder still owns their contents.
    for (auto it = declarationOrder.rbegin(); it != declarationOrder.rend(); ++it) argSlots.push_back(it->Raw());
    // Positional arguments only: no named DISPIDs, hence the null pointer and the closing 0.
    DISPPARAMS params{argSlots.data(), nullptr, static_cast<UINT>(argSlots.size()), 0};
    return sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  }

  // Calls in order of arrival, from every component MakeComponent built in this test. An entry
  // does not tell which component heard it; that the sender is the right one is checked inside the
  // handlers.
  std::vector<Heard> heard_;
};

// The server object exists before Connect, so ckRunningOrNew has something to attach to. The inner
// block destroys the component while the server lives on, which makes the leftover sinks countable
// afterwards.
TEST_F(PartServerProxyTest, RunningOrNewAttachesToTheRunningObjectAndAdvisesOnIt) {
  ComPtr<IPartServer> running = NewServer();
  {
    std::unique_ptr<TPartServer> component = MakeComponent();
    ASSERT_EQ(component->ConnectKind(), ckRunningOrNew);
    component->Connect();
    ASSERT_TRUE(component->Connected());
    // The same pointer proves attachment; an object created by Connect would have a different
    // address.
    EXPECT_EQ(component->DefaultInterface().get(), running.get());
    EXPECT_NE(component->EventsConnection(), 0u);
    std::vector<ComPtr<IUnknown>> sinks = ConnectedSinks(running.get());
    ASSERT_EQ(sinks.size(), 1u);
    // The casts bring the component's sink to IUnknown, the type in which the connected sinks are
    // listed, so that the two addresses can be compared.
    EXPECT_EQ(sinks[0].get(), static_cast<IUnknown*>(static_cast<IDispatch*>(component->EventDispatch())));
  }
  EXPECT_TRUE(ConnectedSinks(running.get()).empty()) << "the destroyed component left its sink advised";
}

// Through the system's activation calls, with the class object registered in this process.
TEST_F(PartServerProxyTest, NewInstanceCreatesAnObjectOfItsOwnAndRunningOrNewCreatesWhenNothingRuns) {
  // This test uses real COM activation and therefore needs an initialised apartment on this
  // thread; CoUninitialize at the end balances it.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  DWORD registration = 0;
  // REGCLS_MULTIPLEUSE lets one registration serve repeated activations. The test needs two
  // objects: one for first and one for own.
  ASSERT_EQ(CoRegisterClassObject(CLSID_PartServer, ClassObject(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &registration),
            S_OK);
  {
    // The block releases all three components, and with them their server references, before the
    // class object is revoked and COM is shut down.
    std::unique_ptr<TPartServer> first = MakeComponent();
    first->Connect();  // nothing runs yet: a new object, which registers itself as running
    ASSERT_TRUE(first->Connected());
    std::unique_ptr<TPartServer> attached = MakeComponent();
    attached->Connect();
    EXPECT_EQ(attached->DefaultInterface().get(), first->DefaultInterface().get());
    std::unique_ptr<TPartServer> own = MakeComponent();
    // An object is running by now, so the default kind would attach to it as attached did.
    // ckNewInstance must pass it by.
    own->SetConnectKind(ckNewInstance);
    own->Connect();
    ASSERT_TRUE(own->Connected());
    EXPECT_NE(own->DefaultInterface().get(), first->DefaultInterface().get());
  }
  EXPECT_EQ(CoRevokeClassObject(registration), S_OK);
  CoUninitialize();
}

// A local server is running on purpose: if the machine name were overlooked, Connect would succeed
// by attaching to it, and its list of sinks would no longer be empty.
TEST_F(PartServerProxyTest, ANamedMachineIsNeverTheRunningObjectAndWithoutALoginIsRefused) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> component = MakeComponent();
  // The top-level domain .invalid is reserved and never resolves, so the name cannot match a real
  // machine.
  component->SetRemoteMachineName("no-such-machine.invalid");
  try {
    component->Connect();
    ADD_FAILURE() << "Connect succeeded";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), OleErrorMessage(e.ErrorCode())) << "not the system's text for the code";
    // No login is stored for that machine, so the activation is refused before any connection.
    EXPECT_EQ(e.ErrorCode(), E_ACCESSDENIED) << HResultHex(e.ErrorCode());
    EXPECT_EQ(e.Message(), "Access is denied");
  }
  EXPECT_FALSE(component->Connected());
  EXPECT_TRUE(ConnectedSinks(running.get()).empty());
}

// Both components record into the same heard_, so one AddPart by admin gives two entries: its own
// event and the one stock receives.
TEST_F(PartServerProxyTest, TwoComponentsShareTheRunningObjectAndHearEachOthersChanges) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> admin = MakeComponent();
  std::unique_ptr<TPartServer> stock = MakeComponent();
  admin->Connect();
  stock->Connect();
  EXPECT_EQ(admin->DefaultInterface().get(), stock->DefaultInterface().get());
  admin->AddPart(FieldArray({0}), VariantArray({OleVariant("S1")}));
  ASSERT_EQ(heard_.size(), 2u) << "each component hears the change once";
  EXPECT_EQ(heard_[0].event, "OnAdd");
  EXPECT_EQ(heard_[1].event, "OnAdd");
}

// After the first Connect, a different machine name must not move the component. Same object, same
// cookie and a single sink together show that it neither reconnected nor advised a second time.
TEST_F(PartServerProxyTest, ASecondConnectDoesNothingAlsoAfterTheMachineNameChanged) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->Connect();
  const DWORD cookie = component->EventsConnection();
  component->SetRemoteMachineName("elsewhere");
  EXPECT_NO_THROW(component->Connect());
  EXPECT_EQ(component->DefaultInterface().get(), running.get());
  EXPECT_EQ(component->EventsConnection(), cookie);
  EXPECT_EQ(ConnectedSinks(running.get()).size(), 1u);
}

// No server is created here. ckRunningInstance does not fall back to creating one, so the lookup
// failure reaches the caller.
TEST_F(PartServerProxyTest, RunningInstanceWithNothingRunningFailsWithTheClassNamedInTheMessage) {
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->SetConnectKind(ckRunningInstance);
  try {
    // Connect is not called first, because DefaultInterface connects on demand and so raises the
    // connect failure itself.
    component->DefaultInterface();
    ADD_FAILURE() << "DefaultInterface answered with nothing running";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(),
              "Unable to retrieve a pointer to a running object registered with OLE for "
              "Vantoro.PartServer/{046CB035-4824-11D3-B83F-0040F67455FE}");
    EXPECT_EQ(e.ErrorCode(), MK_E_UNAVAILABLE) << HResultHex(e.ErrorCode());
  }
  EXPECT_FALSE(component->Connected());
  // Each wrapper obtains DefaultInterface before it calls the server, so it raises the same
  // exception type.
  EXPECT_THROW(component->GetAll(AllFields()), EOleSysError) << "a wrapper fails the same way";
}

// With ckAttachToInterface, a running object is not picked up by itself. The component stays
// unconnected, and DefaultInterface raises the assertion until ConnectTo supplies a reference.
TEST_F(PartServerProxyTest, AttachKindLeavesDefaultInterfaceNullWithTheAssertionMessage) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->SetConnectKind(ckAttachToInterface);
  try {
    component->GetAll(AllFields());
    ADD_FAILURE() << "GetAll answered without a connection";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(),
              "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or "
              "'ConnectTo' before this operation");
  }
  component->ConnectTo(running.get());
  // The server has no parts yet, so the answer is an empty array with bounds 0 to -1.
  EXPECT_EQ(component->GetAll(AllFields()).HighBound(), -1);
}

// Connect is never called explicitly; AddPart does it, and early enough for the sink to be advised
// before the change is broadcast.
TEST_F(PartServerProxyTest, AWrapperBeforeConnectConnectsFirstAndHearsItsOwnChangeBeforeReturning) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> component = MakeComponent();
  bool returned = false;
  // Replaces the recording handler with one that looks at returned, which is still false while
  // AddPart waits for the server.
  component->OnAdd = [&](TObject*, const OleVariant&, const OleVariant&) {
    EXPECT_FALSE(returned) << "the event came after AddPart returned";
    heard_.push_back({"OnAdd", {}});
  };
  component->AddPart(FieldArray({0, 1}), VariantArray({OleVariant("A1"), OleVariant("Bolt")}));
  returned = true;
  EXPECT_TRUE(component->Connected());
  EXPECT_EQ(component->DefaultInterface().get(), running.get());
  EXPECT_EQ(heard_.size(), 1u);
  // Only field 1 is asked for, so the answer holds one element although the part was added with
  // two.
  EXPECT_EQ(Describe(component->GetPart(BStr(u"A1"), FieldArray({1}))), "[0..0: BSTR 'Bolt']");
}

TEST_F(PartServerProxyTest, EveryWrapperReachesTheServerAndLeavesTheCallersVariantsAlone) {
  ComPtr<IPartServer> running = NewServer();
  AddPart(running.get(), "P1", "Nut", 0.25, 40, 10);
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->ConnectTo(running.get());

  // The second argument is the lower bound. Bounds starting at 1 show that they survive the
  // wrapper: the answers for this field list come back as [1..2], while the outer array of GetAll
  // starts at 0.
  OleVariant fields = FieldArray({2, 3}, 1);
  OleVariant values = VariantArray({OleVariant(0.5), OleVariant(int32_t{38})}, 1);
  const std::string fieldsBefore = Describe(fields), valuesBefore = Describe(values);

  EXPECT_EQ(Describe(component->GetAll(fields)), "[0..0: [1..2: R8 0.25, I4 40]]");
  component->ModifyPart(BStr(u"P1"), fields, values);
  EXPECT_EQ(Describe(component->GetPart(BStr(u"P1"), fields)), "[1..2: R8 0.5, I4 38]");
  // An unknown part number is not a failure in GetPart; the result is an empty variant.
  EXPECT_EQ(Describe(component->GetPart(BStr(u"NOPE"), fields)), "EMPTY");
  component->UsePart(BStr(u"P1"), 8);
  // ModifyPart set field 3 to 38 and UsePart took 8, which leaves 30.
  EXPECT_EQ(Describe(component->GetPart(BStr(u"P1"), FieldArray({3}))), "[0..0: I4 30]");
  component->DeletePart(BStr(u"P1"));
  EXPECT_EQ(Describe(component->GetAll(fields)), "[0..-1]");
  // The wrappers pass copies of the variants to the server, so the caller's own must still read as
  // they did before the first call.
  EXPECT_EQ(Describe(fields), fieldsBefore);
  EXPECT_EQ(Describe(values), valuesBefore);
}

// One refused UsePart call; expectMessage is the text after the trailing full stop has been
// removed.
struct RefusalRow {
  const char* name;
  const char* partNumber;
  int32_t quantity;
  const char* expectMessage;
};

TEST_F(PartServerProxyTest, AServerRefusalArrivesAsEOleExceptionWithoutTheTrailingFullStop) {
  ComPtr<IPartServer> running = NewServer();
  AddPart(running.get(), "P1", "Nut", 0.25, 5, 1);
  std::unique_ptr<TPartServer> component = MakeComponent();
  const RefusalRow rows[] = {
      {"unknown part", "X", 1, "Unknown part number X"},
      {"too many", "P1", 9, "You requested 9 of part P1.  That part currently has an onhand quantity of 5"},
  };
  for (const RefusalRow& row : rows) {
    try {
      // In the first row this call also makes the connection; the second row reuses it, which is
      // why the refusal must not end it.
      component->UsePart(BStr::FromAnsi(row.partNumber), row.quantity);
      ADD_FAILURE() << row.name << ": UsePart succeeded";
    } catch (const EOleException& e) {
      // Only the end of the description is trimmed: the full stop and two blanks inside the second
      // row's message stay.
      EXPECT_EQ(e.Message(), row.expectMessage) << row.name;
      EXPECT_EQ(e.ErrorCode(), E_UNEXPECTED) << row.name << ": " << HResultHex(e.ErrorCode());
      EXPECT_EQ(e.Source(), "Vantoro.PartServer") << row.name;
    }
    EXPECT_TRUE(component->Connected()) << row.name << ": a refusal ends the connection";
  }
}

TEST_F(PartServerProxyTest, StaleErrorInformationIsNotTakenForAFailureWithoutAny) {
  ComPtr<IPartServer> inner = NewServer();
  CountingPartServer wrapper(inner);
  std::unique_ptr<TPartServer> component = MakeComponent();
  // Connect now finds the counting wrapper in place of a registered object, so the test can make
  // GetAll fail and can count references.
  component->SetActivation(wrapper.AsRunningObject());
  component->Connect();
  // Left behind by something else on this thread.
  ErrorInfoFields stale;
  stale.description = "Somebody else's failure.";
  ASSERT_EQ(SetErrorInfoFields(stale), S_OK);
  wrapper.getAllFailure = "Server is tired.";
  try {
    // CallServer clears the thread's error information just before the call, so the text planted
    // above must not turn up in the exception.
    component->GetAll(AllFields());
    ADD_FAILURE() << "GetAll succeeded";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), "Server is tired");
  }
  // The component holds its reference until it is destroyed, so the count is read only after this.
  component.reset();
  EXPECT_EQ(wrapper.refs, 1u) << "the component kept a reference";
}

// One change made through the component, with the single handler call it must cause.
struct EventRow {
  const char* name;
  std::function<void(TPartServer&)> change;
  const char* expectEvent;
  std::vector<std::string> expectArgs;
};

TEST_F(PartServerProxyTest, TheServersEventsReachTheMatchingHandlerWithTheirArguments) {
  ComPtr<IPartServer> running = NewServer();
  AddPart(running.get(), "P1", "Nut", 0.25, 5, 1);
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->Connect();
  const EventRow rows[] = {
      {"AddPart calls OnAdd",
       [](TPartServer& c) { c.AddPart(FieldArray({0, 3}), VariantArray({OleVariant("P2"), OleVariant(int32_t{4})})); },
       "OnAdd",
       {"[0..1: I4 0, I4 3]", "[0..1: BSTR 'P2', I4 4]"}},
      {"ModifyPart calls OnModify with the caller's arrays",
       [](TPartServer& c) { c.ModifyPart(BStr(u"P2"), FieldArray({1}, 3), VariantArray({OleVariant("Washer")}, 3)); },
       "OnModify",
       {"BSTR 'P2'", "[3..3: I4 1]", "[3..3: BSTR 'Washer']"}},
      {"UsePart calls OnModify with the new stock only",
       [](TPartServer& c) { c.UsePart(BStr(u"P1"), 2); },
       "OnModify",
       {"BSTR 'P1'", "[0..0: I4 3]", "[0..0: I4 3]"}},
      {"DeletePart calls OnDelete", [](TPartServer& c) { c.DeletePart(BStr(u"P2")); }, "OnDelete", {"BSTR 'P2'"}},
  };
  // The rows share one server and depend on their order: P2 is added by the first, modified by the
  // second and deleted by the last. In the UsePart row the first 3 is the field number and the
  // second is the new stock, 5 - 2 = 3.
  for (const EventRow& row : rows) {
    // Handlers append, so earlier calls must go before the count of one can hold for this row.
    heard_.clear();
    row.change(*component);
    ASSERT_EQ(heard_.size(), 1u) << row.name;
    EXPECT_EQ(heard_[0].event, row.expectEvent) << row.name;
    EXPECT_EQ(heard_[0].args, row.expectArgs) << row.name;
  }
}

// Drives the sink without any server or connection, since EventDispatch is usable before Connect.
// InvokeEvent drops unknown DISPIDs and calls with too few arguments, and the caller still gets
// S_OK.
TEST_F(PartServerProxyTest, OtherDispidsAndShortCallsAreIgnoredWithSOk) {
  std::unique_ptr<TPartServer> component = MakeComponent();
  IDispatch* sink = component->EventDispatch();
  const OleVariant number("P1"), fields = FieldArray({0}), values = VariantArray({OleVariant("P1")});
  struct Row {
    const char* name;
    DISPID id;
    std::vector<OleVariant> args;
  } rows[] = {
      {"DISPID 4", 4, {number, fields, values}},
      {"DISPID -1", DISPID_UNKNOWN, {number, fields, values}},
      {"DISPID 0", 0, {}},
      {"OnAdd with one argument", 1, {fields}},
      {"OnDelete without arguments", 2, {}},
      {"OnModify with two arguments", 3, {number, fields}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Invoke(sink, row.id, row.args), S_OK) << row.name;
    EXPECT_TRUE(heard_.empty()) << row.name << ": a handler ran";
    // Keeps a handler call that should not have happened in one row from failing the rows after
    // it.
    heard_.clear();
  }
  // Extra arguments beyond the contract's count are not read either.
  EXPECT_EQ(Invoke(sink, 2, {number, OleVariant(int32_t{9})}), S_OK);
  ASSERT_EQ(heard_.size(), 1u);
  // The part number must be the argument declared first, although it travels in the last slot.
  // This also shows that the sink restores declaration order before InvokeEvent reads params[0].
  EXPECT_EQ(heard_[0].args, std::vector<std::string>{"BSTR 'P1'"});
}

// An empty std::function is skipped, so the broadcast from AddPart leaves no trace, while OnDelete
// on the same component still works.
TEST_F(PartServerProxyTest, AnUnassignedHandlerIgnoresItsEvent) {
  ComPtr<IPartServer> running = NewServer();
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->OnAdd = nullptr;
  component->AddPart(FieldArray({0}), VariantArray({OleVariant("U1")}));
  EXPECT_TRUE(heard_.empty());
  // Calling the sink directly makes its own return value visible, which AddPart does not show.
  EXPECT_EQ(Invoke(component->EventDispatch(), 1, {FieldArray({0}), VariantArray({OleVariant("U1")})}), S_OK);
  component->DeletePart(BStr(u"U1"));
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].event, "OnDelete");
}

// The handlers live in the component and are gone with it, but the sink is reference counted and
// can outlive it. Such a sink must answer S_OK and call nothing.
TEST_F(PartServerProxyTest, AnEventAfterTheComponentWasDestroyedWhileTheServerHoldsTheSinkIsIgnored) {
  ComPtr<IPartServer> running = NewServer();
  AddPart(running.get(), "P1", "Nut", 0.25, 5, 1);
  std::unique_ptr<TPartServer> component = MakeComponent();
  component->Connect();
  // The server holds the sink a second time, as it would when the component's Unadvise failed.
  DWORD extraCookie = 0;
  ASSERT_EQ(EventPoint(running.get())->Advise(component->EventDispatch(), &extraCookie), S_OK);
  // Destruction ends only the connection the component made itself; the one under extraCookie
  // remains, hence one sink below.
  component.reset();
  ASSERT_EQ(ConnectedSinks(running.get()).size(), 1u);

  BStr number(u"P1");
  OleVariant fields = FieldArray({1}), values = VariantArray({OleVariant("Washer")});
  // The server is called directly because no component is left. The arguments are named variables
  // so that the raw values passed here stay valid during the call.
  EXPECT_EQ(running->ModifyPart(number.get(), fields.Raw(), values.Raw()), S_OK);
  EXPECT_EQ(running->UsePart(number.get(), 1), S_OK);
  EXPECT_TRUE(heard_.empty());
  EXPECT_EQ(EventPoint(running.get())->Unadvise(extraCookie), S_OK);  // the last reference: the sink goes
}

TEST_F(PartServerProxyTest, AServerWithoutTheEventPointConnectsAndSendsNoEvents) {
  ComPtr<IPartServer> inner = NewServer();
  CountingPartServer wrapper(inner);
  // Must be set before Connect, because that is when the component looks for the event point and
  // advises its sink.
  wrapper.offersEvents = false;
  {
    std::unique_ptr<TPartServer> component = MakeComponent();
    component->SetActivation(wrapper.AsRunningObject());
    component->Connect();
    EXPECT_TRUE(component->Connected());
    // A cookie of 0 means that no sink is advised; the connection itself is still usable.
    EXPECT_EQ(component->EventsConnection(), 0u);
    component->AddPart(FieldArray({0}), VariantArray({OleVariant("N1")}));
    EXPECT_EQ(Describe(component->GetAll(FieldArray({0}))), "[0..0: [0..0: BSTR 'N1']]");
    EXPECT_TRUE(heard_.empty());
  }
  EXPECT_EQ(wrapper.refs, 1u) << "the component kept a reference";
}

// An exception in a handler must not travel back through the server into the client that made the
// change. It is held until the failing client's message loop runs and is then passed to
// Application.OnException.
TEST_F(PartServerProxyTest, AFailingHandlerNeverFailsAnotherClientsChangeAndIsShownAfterwards) {
  std::vector<std::string> shown;
  // The handler refers to the local variable shown, while Application outlives this test, so it is
  // unassigned again at the end.
  Application.OnException = [&](TObject*, const std::exception& e) { shown.push_back(e.what()); };
  ComPtr<IPartServer> running = NewServer();
  AddPart(running.get(), "P1", "Nut", 0.25, 5, 1);
  std::unique_ptr<TPartServer> failing = MakeComponent();
  std::unique_ptr<TPartServer> changing = MakeComponent();
  failing->Connect();  // first in the server's broadcast order
  changing->Connect();
  // Replaces the recording handler, so the failing component adds nothing to heard_ and the one
  // entry expected below must come from changing.
  failing->OnModify = [](TObject*, OleVariant&, const OleVariant&, const OleVariant&) {
    throw EOleException("Server is tired", E_UNEXPECTED, "Vantoro.PartServer", "", 0);
  };
  EXPECT_NO_THROW(changing->ModifyPart(BStr(u"P1"), FieldArray({1}), VariantArray({OleVariant("Washer")})));
  EXPECT_TRUE(shown.empty()) << "the failure was shown inside the event call";
  ASSERT_EQ(heard_.size(), 1u) << "the broadcast ended at the failing client";
  EXPECT_EQ(heard_[0].event, "OnModify");
  EXPECT_EQ(Describe(changing->GetPart(BStr(u"P1"), FieldArray({1}))), "[0..0: BSTR 'Washer']");
  // Runs the pending events, which is when the stored failure gets reported; before this, shown
  // has to be empty.
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, std::vector<std::string>{"Server is tired"});
  Application.OnException = nullptr;
}

}  // namespace
