// TOleServer and its event sink over fake activation calls and a fake connectable object: the
// reading rules of the settings, what Connect asks the system for under each connect kind, how
// the sink is advised and unadvised, the sink's COM answers, and the failure-result messages.
#include "platform/client_component/ole_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <optional>

#include "platform/automation/error_info.h"
#include "platform/com/connection_point.h"
#include "platform/gui/application.h"

namespace {

// {5E0C1A10-7A3B-4C2D-9E11-00AA00BB0001} and neighbours: identities of the fake class.
constexpr CLSID kFakeClass = {0x5E0C1A10, 0x7A3B, 0x4C2D, {0x9E, 0x11, 0x00, 0xAA, 0x00, 0xBB, 0x00, 0x01}};
// No C++ interface is declared for this IID because the events are delivered through
// IDispatch::Invoke. The sink answers it with its IDispatch pointer, which is why
// FakeObject::Advise can store the result in a ComPtr of IDispatch.
constexpr IID kFakeEvents = {0x5E0C1A10, 0x7A3B, 0x4C2D, {0x9E, 0x11, 0x00, 0xAA, 0x00, 0xBB, 0x00, 0x03}};

struct IFake : IUnknown {
  static constexpr IID iid = {0x5E0C1A10, 0x7A3B, 0x4C2D, {0x9E, 0x11, 0x00, 0xAA, 0x00, 0xBB, 0x00, 0x02}};
  virtual HRESULT Ping() = 0;

 protected:
  // The destructor is protected and not virtual, so nobody can delete the object through an IFake
  // pointer; lifetime goes through Release, or here through the test's stack frame.
  ~IFake() = default;
};

// The order is class, default interface, event interface, then name. The name and the class
// together form the "Fake.Server/{5E0C1A10-...}" part of the message raised when no running object
// is found.
TServerData FakeServerData() { return {kFakeClass, IFake::iid, kFakeEvents, "Fake.Server"}; }

// The Qt loop that queued handler failures are delivered on.
class QtEnvironment : public ::testing::Environment {
 public:
  // QCoreApplication keeps references to argc and argv for its whole life, so they are static
  // rather than locals of SetUp.
  void SetUp() override {
    static int argc = 1;
    static char name[] = "ole_server_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  // The application is destroyed here, while the test program is still running, and not during the
  // destruction of globals.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the environment, so the plain new is not matched by a delete; the constant exists
// only to give the call a place at namespace scope.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A server object: answers IFake (unless told not to) and, when connectable, is its own
// container and its own connection point for kFakeEvents. Lives on the test's stack.
class FakeObject final : public IFake, public IConnectionPointContainer, public IConnectionPoint {
 public:
  // Three bases derive from IUnknown, so each answer needs an explicit cast, and IUnknown is
  // always answered through the IFake base to give the object one identity. IConnectionPoint is
  // not answered here; it is reached only through FindConnectionPoint. With answersDefault off,
  // IUnknown still succeeds, so obtaining the object works and only the later request for the
  // default interface fails.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || (riid == IFake::iid && answersDefault)) {
      *ppv = static_cast<IFake*>(this);
    } else if (riid == IID_IConnectionPointContainer && connectable) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The count only records; reaching zero frees nothing, because the object is on the stack. It
  // starts at 1 for the test itself, so a value of 1 at the end means the component gave back
  // exactly the references it took.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Ping() override { return S_OK; }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    *out = nullptr;
    // Two different settings lead to a component without events: connectable off fails one step
    // earlier in QueryInterface, while hasEventPoint off lets the container be found and fails
    // here.
    if (riid != kFakeEvents || !hasEventPoint) return CONNECT_E_NOCONNECTION;
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override {
    *iid = kFakeEvents;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    *out = static_cast<IConnectionPointContainer*>(this);
    AddRef();
    return S_OK;
  }
  // The call is counted before the configured failure is returned, so a refused attempt still
  // shows in adviseCalls. On success the object keeps one reference to the sink, obtained by
  // asking for the event IID as a real server would, and hands out the fixed cookie 7 that the
  // tests look for.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    ++adviseCalls;
    if (FAILED(adviseResult)) return adviseResult;
    // The fake has room for one sink, so a component that advises again without unadvising first
    // is reported here.
    EXPECT_FALSE(sink_) << "advised twice";
    EXPECT_EQ(sink->QueryInterface(kFakeEvents, sink_.put_void()), S_OK) << "the sink must answer the event IID";
    *cookie = 7;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    // The cookie is logged before any failure is returned, so the tests can tell an Unadvise that
    // failed from one that was not attempted. On either failure path below, sink_ stays held.
    unadvisedCookies.push_back(cookie);
    if (FAILED(unadviseResult)) return unadviseResult;
    if (cookie != 7 || !sink_) return CONNECT_E_NOCONNECTION;
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

  // The pointer is borrowed, with no reference added. It is valid only while this object or the
  // component still holds the sink.
  IDispatch* Sink() const { return sink_.get(); }
  // Lets go of the sink without an Unadvise call, so unadvisedCookies stays as it was. This stands
  // for an object that drops its connections by itself.
  void DropSink() { sink_ = nullptr; }

  ULONG refs = 1;
  bool answersDefault = true;
  bool connectable = true;
  bool hasEventPoint = true;
  HRESULT adviseResult = S_OK;
  HRESULT unadviseResult = S_OK;
  int adviseCalls = 0;
  std::vector<DWORD> unadvisedCookies;

 private:
  ComPtr<IDispatch> sink_;
};

// What the component asked the activation calls for.
struct ActivationLog {
  int activeObjectCalls = 0;
  int createCalls = 0;
  int createExCalls = 0;
  // Both creation calls write context, requested and outerGiven, so these hold the values of the
  // latest one; the three counters tell which call that was.
  DWORD context = 0;
  IID requested = GUID_NULL;
  bool outerGiven = false;
  std::u16string machine;
  DWORD entries = 0;
};

// Fake activation: the running object table holds `running` (when set), creation answers
// `created` or createResult, remote creation answers `created` or the given failures.
struct FakeSystem {
  FakeObject* running = nullptr;
  // Must be set whenever a creation is expected to succeed, since the fake calls dereference it
  // without a check. It may stay null when the creation result is a failure.
  FakeObject* created = nullptr;
  HRESULT createResult = S_OK;
  // Remote creation can fail at two levels: createExResult is the result of the call as a whole,
  // and entryResult is that of the single requested interface inside a call that succeeded.
  HRESULT createExResult = S_OK;
  HRESULT entryResult = S_OK;
  // An empty optional makes ComputerName return false, as when the system cannot tell the name.
  std::optional<std::string> computerName = "Workstation7";
  bool offersCreateEx = true;
  ActivationLog log;

  // The returned functions capture this, so the FakeSystem must outlive the component that uses
  // them; the tests declare it first. Results and objects are read at the time of each call and
  // may be changed later, but offersCreateEx is read here, so it has to be set before Calls.
  TOleActivation Calls() {
    TOleActivation a;
    a.GetActiveObject = [this](REFCLSID clsid, void*, IUnknown** out) {
      ++log.activeObjectCalls;
      EXPECT_EQ(clsid, kFakeClass);
      *out = nullptr;
      if (!running) return MK_E_UNAVAILABLE;
      *out = static_cast<IFake*>(running);
      // An object from the table comes with a reference that the caller must release. Without it,
      // the refs checks at the end of the tests would fall below 1.
      running->AddRef();
      return S_OK;
    };
    a.CoCreateInstance = [this](REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
      ++log.createCalls;
      EXPECT_EQ(clsid, kFakeClass);
      log.context = context;
      log.requested = iid;
      log.outerGiven = outer != nullptr;
      *out = nullptr;
      if (FAILED(createResult)) return createResult;
      return created->QueryInterface(iid, out);
    };
    // When it is not offered, the function object stays empty, which is how the component learns
    // that the system has no CoCreateInstanceEx.
    if (offersCreateEx) {
      a.CoCreateInstanceEx = [this](REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* info, DWORD count,
                                    MULTI_QI* results) {
        ++log.createExCalls;
        EXPECT_EQ(clsid, kFakeClass);
        log.context = context;
        log.outerGiven = outer != nullptr;
        // A null name is logged as an empty string, so a test that expects u"" accepts either
        // form.
        log.machine = info->pwszName ? std::u16string(info->pwszName) : u"";
        EXPECT_EQ(info->dwReserved1, 0u);
        EXPECT_EQ(info->pAuthInfo, nullptr);
        EXPECT_EQ(info->dwReserved2, 0u);
        log.entries = count;
        // The interface is noted before the configured failure is returned, so the log is filled
        // for failed calls as well. The count is checked first because an empty array has no entry
        // to read.
        if (count >= 1) log.requested = *results[0].pIID;
        if (FAILED(createExResult)) return createExResult;
        // The call itself succeeds from here on; the caller has to look at this entry's own hr to
        // notice that the interface was refused.
        results[0].hr = entryResult;
        results[0].pItf = nullptr;
        if (SUCCEEDED(entryResult)) created->QueryInterface(*results[0].pIID, reinterpret_cast<void**>(&results[0].pItf));
        return S_OK;
      };
    }
    a.ComputerName = [this](std::string* name) {
      if (!computerName) return false;
      *name = *computerName;
      return true;
    };
    return a;
  }
};

// The smallest generated component: a typed default interface and every event recorded.
class TFakeServer : public TOleServer {
 public:
  explicit TFakeServer(TComponent* owner = nullptr) : TOleServer(owner, FakeServerData()) {}

  // Reading goes through CheckedDefaultInterface, so it connects first when needed and throws
  // EAssertionFailed when there is still no interface afterwards.
  IFake* Default() { return static_cast<IFake*>(CheckedDefaultInterface()); }
  // One call of a wrapper whose result is hr.
  void CallResulting(HRESULT hr) {
    // A failing hr comes out as an EOleException. For the codes that mean the server is gone, the
    // component also drops its connection before the exception reaches the caller.
    CallServer([hr] { return hr; });
  }
  void ConnectTo(IFake* intf) { ConnectToInterface(intf); }

  void InvokeEvent(DISPID dispId, TVariantArray& params) override {
    // A copy, so that a handler may free the component that holds it.
    auto handler = onEvent;
    // With no handler set the event is dropped silently, so tests that do not care about events
    // need not set one.
    if (handler) handler(dispId, params);
  }
  std::function<void(DISPID, TVariantArray&)> onEvent;
};

// --- Settings -----------------------------------------------------------------------------------

struct SettingsRow {
  const char* name;
  // The stored values are what the setters receive; the reads values are what the getters must
  // answer once the machine name has been taken into account.
  TConnectKind stored;
  const char* machine;
  bool storedAutoConnect;
  TConnectKind readsKind;
  bool readsAutoConnect;
};

// A machine name that is not empty makes the kind read as ckRemote, and AutoConnect reads false
// only when the kind that is read is ckAttachToInterface. So attach with "" and a stored true
// reads false, while attach with "alpha" and the same stored true reads ckRemote and true. A
// single blank counts as a name, because the text is not trimmed.
TEST(OleServerSettings, ConnectKindAndAutoConnectReadThroughTheMachineName) {
  const SettingsRow rows[] = {
      {"empty machine keeps the stored kind", ckRunningOrNew, "", true, ckRunningOrNew, true},
      {"stored new instance", ckNewInstance, "", false, ckNewInstance, false},
      {"stored running instance", ckRunningInstance, "", true, ckRunningInstance, true},
      {"stored remote without a machine", ckRemote, "", true, ckRemote, true},
      {"a machine name overrides running-or-new", ckRunningOrNew, "alpha", true, ckRemote, true},
      {"a machine name overrides attach", ckAttachToInterface, "alpha", true, ckRemote, true},
      {"a blank is a machine name", ckNewInstance, " ", false, ckRemote, false},
      {"attach reads AutoConnect false", ckAttachToInterface, "", true, ckAttachToInterface, false},
  };
  for (const SettingsRow& row : rows) {
    TFakeServer server;
    server.SetConnectKind(row.stored);
    server.SetRemoteMachineName(row.machine);
    server.SetAutoConnect(row.storedAutoConnect);
    EXPECT_EQ(server.ConnectKind(), row.readsKind) << row.name;
    EXPECT_EQ(server.AutoConnect(), row.readsAutoConnect) << row.name;
    EXPECT_EQ(server.RemoteMachineName(), row.machine) << row.name << ": the name is kept untrimmed";
  }
}

// The setter stores ckNewInstance while the name "beta" still hides it, so the getter keeps
// answering ckRemote. Emptying the name uncovers the newest stored kind, not the ckRunningOrNew
// that was in place when the name was set.
TEST(OleServerSettings, ClearingTheMachineNameBringsBackTheStoredKind) {
  TFakeServer server;
  server.SetConnectKind(ckRunningOrNew);
  server.SetRemoteMachineName("beta");
  server.SetConnectKind(ckNewInstance);  // stored only
  EXPECT_EQ(server.ConnectKind(), ckRemote);
  server.SetRemoteMachineName("");
  EXPECT_EQ(server.ConnectKind(), ckNewInstance);
}

// The same component is loaded twice, so the only difference between the two outcomes is the
// AutoConnect value. The inner block destroys the component, still connected, before the count is
// read, which shows that destruction releases the object.
TEST(OleServerSettings, LoadedConnectsOnlyWhenAutoConnectReadsTrue) {
  FakeObject running;
  FakeSystem system;
  system.running = &running;
  {
    TFakeServer server;
    server.SetActivation(system.Calls());
    server.SetAutoConnect(false);
    server.Loaded();
    EXPECT_FALSE(server.Connected());
    server.SetAutoConnect(true);
    server.Loaded();
    EXPECT_TRUE(server.Connected());
  }
  EXPECT_EQ(running.refs, 1u);
}

// --- Obtaining the object -----------------------------------------------------------------------

struct ObtainRow {
  const char* name;
  TConnectKind kind;
  bool running;
  int expectActiveObjectCalls;
  int expectCreateCalls;
  bool expectAttachedToRunning;
};

// Each row offers a creatable object, and the running one only where the row says so, so both the
// call counts and the identity of the object obtained can be checked. For running-or-new with
// nothing running, the table is asked once, answers MK_E_UNAVAILABLE, and one creation follows.
TEST(OleServerConnect, EachLocalKindAsksTheRunningObjectTableOrCreatesAsItShould) {
  const ObtainRow rows[] = {
      {"running-or-new attaches to the running object", ckRunningOrNew, true, 1, 0, true},
      {"running-or-new creates when nothing runs", ckRunningOrNew, false, 1, 1, false},
      {"new instance never asks the table", ckNewInstance, true, 0, 1, false},
      {"running instance attaches", ckRunningInstance, true, 1, 0, true},
  };
  for (const ObtainRow& row : rows) {
    FakeObject running, created;
    FakeSystem system;
    system.running = row.running ? &running : nullptr;
    system.created = &created;
    {
      TFakeServer server;
      server.SetActivation(system.Calls());
      server.SetConnectKind(row.kind);
      server.Connect();
      ASSERT_TRUE(server.Connected()) << row.name;
      EXPECT_EQ(system.log.activeObjectCalls, row.expectActiveObjectCalls) << row.name;
      EXPECT_EQ(system.log.createCalls, row.expectCreateCalls) << row.name;
      // Both fakes answer IFake, so comparing addresses is what tells an attached object from a
      // created one.
      FakeObject& expected = row.expectAttachedToRunning ? running : created;
      EXPECT_EQ(server.Default(), static_cast<IFake*>(&expected)) << row.name;
      EXPECT_NE(expected.Sink(), nullptr) << row.name << ": the sink is advised";
      EXPECT_EQ(server.EventsConnection(), 7u) << row.name;
      // Local creation must ask for the in-process and local server contexts without the remote
      // one. It requests IUnknown first, and the default interface is queried from that object in
      // a later step.
      if (row.expectCreateCalls) {
        EXPECT_EQ(system.log.context, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER) << row.name;
        EXPECT_EQ(system.log.requested, IID_IUnknown) << row.name;
        EXPECT_FALSE(system.log.outerGiven) << row.name;
      }
    }
    // The component was destroyed at the end of the block without a Disconnect, so its destructor
    // must have unadvised the sink and released the object. The object that was not used must be
    // back at 1 too.
    EXPECT_EQ(running.refs, 1u) << row.name << ": a reference was left behind";
    EXPECT_EQ(created.refs, 1u) << row.name << ": a reference was left behind";
    EXPECT_EQ(running.Sink(), nullptr) << row.name;
    EXPECT_EQ(created.Sink(), nullptr) << row.name;
  }
}

struct FailureRow {
  const char* name;
  TConnectKind kind;
  HRESULT createResult;
  HRESULT expectCode;
  const char* expectMessage;
};

// No running object is set in any row, so running-or-new falls through to creation and reports the
// creation failure, not the failed table lookup. ckRunningInstance has no such fallback: its row
// leaves creation able to succeed and still expects MK_E_UNAVAILABLE with the longer message that
// names the class.
TEST(OleServerConnect, ActivationFailuresRaiseEOleSysErrorWithTheirMessage) {
  const FailureRow rows[] = {
      {"running-or-new, class not registered", ckRunningOrNew, REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG,
       "Class not registered"},
      {"new instance, server failed to start", ckNewInstance, CO_E_SERVER_EXEC_FAILURE, CO_E_SERVER_EXEC_FAILURE,
       "Server execution failed"},
      {"a code without a system text", ckNewInstance, HRESULT_CODE(0x8004ABCD), HRESULT_CODE(0x8004ABCD),
       "OLE error 8004ABCD"},
      {"running instance with nothing running", ckRunningInstance, S_OK, MK_E_UNAVAILABLE,
       "Unable to retrieve a pointer to a running object registered with OLE for "
       "Fake.Server/{5E0C1A10-7A3B-4C2D-9E11-00AA00BB0001}"},
  };
  for (const FailureRow& row : rows) {
    FakeObject created;
    FakeSystem system;
    system.created = &created;
    system.createResult = row.createResult;
    TFakeServer server;
    server.SetActivation(system.Calls());
    server.SetConnectKind(row.kind);
    try {
      server.Connect();
      ADD_FAILURE() << row.name << ": Connect succeeded";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.Message(), row.expectMessage) << row.name;
      EXPECT_EQ(e.ErrorCode(), row.expectCode) << row.name << ": got " << HResultHex(e.ErrorCode());
    }
    EXPECT_FALSE(server.Connected()) << row.name;
    EXPECT_EQ(created.refs, 1u) << row.name;
  }
}

// The first attempt fails because nothing is running, and it must leave no state that blocks a
// retry. The second Connect reads the kind afresh and creates the object once.
TEST(OleServerConnect, AFailedConnectIsTriedAgainWithTheThenCurrentSettings) {
  FakeObject created;
  FakeSystem system;
  system.created = &created;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.SetConnectKind(ckRunningInstance);
  EXPECT_THROW(server.Connect(), EOleSysError);
  server.SetConnectKind(ckNewInstance);
  server.Connect();
  EXPECT_TRUE(server.Connected());
  EXPECT_EQ(system.log.createCalls, 1);
}

// A new component's default kind attaches to the running object. Setting a machine name afterwards
// makes the kind read as ckRemote, yet the second Connect must not act on it: no remote creation,
// no second advise, and the same object as before.
TEST(OleServerConnect, ASecondConnectDoesNothingEvenAfterTheSettingsChanged) {
  FakeObject running, created;
  FakeSystem system;
  system.running = &running;
  system.created = &created;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.Connect();
  server.SetRemoteMachineName("elsewhere");
  server.Connect();
  EXPECT_EQ(system.log.activeObjectCalls, 1);
  EXPECT_EQ(system.log.createExCalls, 0);
  EXPECT_EQ(running.adviseCalls, 1);
  EXPECT_EQ(server.Default(), static_cast<IFake*>(&running));
}

struct RemoteRow {
  const char* name;
  const char* machine;
  std::optional<std::string> computer;
  DWORD expectContext;
};

// The machine name is compared with the computer's name without regard to case but over its full
// length. "WORKSTATION7" against "Workstation7" matches and allows all three contexts;
// "Workstation77", and the name with a trailing blank, do not match and allow only the remote one.
// When the computer's name cannot be read, the machine is treated as another one.
TEST(OleServerConnect, RemoteContextDependsOnWhetherTheMachineIsThisComputer) {
  constexpr DWORD kAll = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
  const RemoteRow rows[] = {
      {"this computer, same case", "Workstation7", "Workstation7", kAll},
      {"this computer, other case", "WORKSTATION7", "Workstation7", kAll},
      {"another machine", "server2", "Workstation7", CLSCTX_REMOTE_SERVER},
      {"a longer name is another machine", "Workstation77", "Workstation7", CLSCTX_REMOTE_SERVER},
      {"the computer's name cannot be read", "Workstation7", std::nullopt, CLSCTX_REMOTE_SERVER},
      {"a trailing blank is kept, so the names differ", "Workstation7 ", "Workstation7", CLSCTX_REMOTE_SERVER},
  };
  for (const RemoteRow& row : rows) {
    FakeObject running, created;
    FakeSystem system;
    // A running object is offered on purpose: if a remote connect wrongly looked in the table, it
    // would find this one and the checks below would show it.
    system.running = &running;
    system.created = &created;
    system.computerName = row.computer;
    TFakeServer server;
    server.SetActivation(system.Calls());
    server.SetRemoteMachineName(row.machine);
    server.Connect();
    EXPECT_TRUE(server.Connected()) << row.name;
    EXPECT_EQ(system.log.activeObjectCalls, 0) << row.name << ": the running object table was asked";
    EXPECT_EQ(system.log.createExCalls, 1) << row.name;
    EXPECT_EQ(system.log.context, row.expectContext) << row.name;
    EXPECT_EQ(system.log.machine, AnsiToWide(row.machine)) << row.name;
    EXPECT_EQ(system.log.entries, 1u) << row.name;
    EXPECT_EQ(system.log.requested, IID_IUnknown) << row.name;
    EXPECT_FALSE(system.log.outerGiven) << row.name;
    EXPECT_EQ(server.Default(), static_cast<IFake*>(&created)) << row.name;
  }
}

// With no machine name there is nothing to compare with this computer, so the context is not
// narrowed to remote servers and the system may choose any of the three.
TEST(OleServerConnect, RemoteKindWithoutAMachineNameUsesEveryContext) {
  FakeObject created;
  FakeSystem system;
  system.created = &created;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.SetConnectKind(ckRemote);
  server.Connect();
  EXPECT_EQ(system.log.context, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
  EXPECT_EQ(system.log.machine, u"");
}

struct RemoteFailureRow {
  const char* name;
  bool offersCreateEx;
  HRESULT callResult;
  HRESULT entryResult;
  const char* expectMessage;
};

// Three levels are covered: the function is absent, the whole call fails, or the call succeeds but
// its single entry carries a failure. In the last case, S_OK from the call with E_NOINTERFACE in
// the entry must raise "No such interface supported" instead of leaving a component connected to
// nothing.
TEST(OleServerConnect, RemoteFailuresRaiseTheirMessages) {
  const RemoteFailureRow rows[] = {
      {"the system has no CoCreateInstanceEx", false, S_OK, S_OK, "DCOM not installed"},
      {"the machine cannot be reached", true, RPC_S_SERVER_UNAVAILABLE_HR, S_OK, "The RPC server is unavailable"},
      {"access denied", true, E_ACCESSDENIED, S_OK, "Access is denied"},
      {"the requested interface failed", true, S_OK, E_NOINTERFACE, "No such interface supported"},
      {"remote activation not offered", true, E_NOTIMPL, S_OK, "Not implemented"},
  };
  for (const RemoteFailureRow& row : rows) {
    FakeObject created;
    FakeSystem system;
    system.created = &created;
    system.offersCreateEx = row.offersCreateEx;
    system.createExResult = row.callResult;
    system.entryResult = row.entryResult;
    TFakeServer server;
    server.SetActivation(system.Calls());
    server.SetRemoteMachineName("server2");
    try {
      server.Connect();
      ADD_FAILURE() << row.name << ": Connect succeeded";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), row.expectMessage) << row.name;
      if (row.offersCreateEx) {
        const auto* sys = dynamic_cast<const EOleSysError*>(&e);
        ASSERT_NE(sys, nullptr) << row.name << ": not an EOleSysError";
        // The result of the call takes precedence; the entry's result counts only when the call
        // itself succeeded.
        EXPECT_EQ(sys->ErrorCode(), FAILED(row.callResult) ? row.callResult : row.entryResult) << row.name;
      }
    }
    EXPECT_FALSE(server.Connected()) << row.name;
    EXPECT_EQ(created.refs, 1u) << row.name;
  }
}

// --- Advising, casting, disconnecting -----------------------------------------------------------

TEST(OleServerConnect, AnObjectWithoutTheDefaultInterfaceIsRefusedAndKeepsNoSink) {
  FakeObject running;
  // The object is still found and answers IUnknown, so the refusal comes from the query for the
  // default interface and not from the activation.
  running.answersDefault = false;
  FakeSystem system;
  system.running = &running;
  {
    TFakeServer server;
    server.SetActivation(system.Calls());
    try {
      server.Connect();
      ADD_FAILURE() << "Connect succeeded";
    } catch (const EIntfCastError& e) {
      EXPECT_EQ(e.Message(), "Interface not supported");
    }
    EXPECT_FALSE(server.Connected());
    EXPECT_EQ(running.Sink(), nullptr) << "the refused object still holds the sink";
    // A cookie left over from a refused object would make the component believe that it still has
    // an event connection, so it must read 0.
    EXPECT_EQ(server.EventsConnection(), 0u);
  }
  EXPECT_EQ(running.refs, 1u);
}

struct AdviseRow {
  const char* name;
  bool connectable;
  bool hasEventPoint;
  HRESULT adviseResult;
};

// Events are optional: whichever step of the advising fails, Connect does not throw and the
// default interface stays usable. A cookie of 0 stands for no event connection, and Disconnect
// must then skip Unadvise, which the empty cookie list confirms.
TEST(OleServerConnect, AnObjectWithoutTheEventPointGivesAConnectedComponentWithoutEvents) {
  const AdviseRow rows[] = {
      {"no connection point container", false, true, S_OK},
      {"no point for the event interface", true, false, S_OK},
      {"Advise refuses", true, true, CONNECT_E_ADVISELIMIT},
  };
  for (const AdviseRow& row : rows) {
    FakeObject running;
    running.connectable = row.connectable;
    running.hasEventPoint = row.hasEventPoint;
    running.adviseResult = row.adviseResult;
    FakeSystem system;
    system.running = &running;
    {
      TFakeServer server;
      server.SetActivation(system.Calls());
      server.Connect();
      EXPECT_TRUE(server.Connected()) << row.name;
      EXPECT_EQ(server.EventsConnection(), 0u) << row.name;
      EXPECT_EQ(running.Sink(), nullptr) << row.name;
      server.Disconnect();
      EXPECT_TRUE(running.unadvisedCookies.empty()) << row.name << ": nothing to unadvise";
    }
    EXPECT_EQ(running.refs, 1u) << row.name;
  }
}

// The list must hold exactly the 7 that Advise handed out, and the cookie must then read 0. The
// second Disconnect must add no entry, since passing the same cookie twice would name a connection
// that no longer exists.
TEST(OleServerDisconnect, UnadvisesWithTheCookieAndReleasesTheObject) {
  FakeObject running;
  FakeSystem system;
  system.running = &running;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.Connect();
  server.Disconnect();
  EXPECT_FALSE(server.Connected());
  EXPECT_EQ(running.unadvisedCookies, std::vector<DWORD>{7});
  EXPECT_EQ(server.EventsConnection(), 0u);
  EXPECT_EQ(running.refs, 1u);
  server.Disconnect();  // not connected: nothing
  EXPECT_EQ(running.unadvisedCookies.size(), 1u);
}

// The failure of Unadvise is not raised from Disconnect, and it must not stop the release of the
// object. The cookie stays 7 because the object has not confirmed the end of the event connection.
TEST(OleServerDisconnect, AFailedUnadviseKeepsTheCookieAndStillReleasesTheObject) {
  FakeObject running;
  running.unadviseResult = RPC_E_DISCONNECTED;
  FakeSystem system;
  system.running = &running;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.Connect();
  server.Disconnect();
  EXPECT_FALSE(server.Connected());
  EXPECT_EQ(server.EventsConnection(), 7u);
  // The object still holds the sink (and through it nothing of the component).
  EXPECT_NE(running.Sink(), nullptr);
  // Dropping the sink must leave the count at 1, which shows that the component had already
  // released the object and that the sink held no reference to it.
  running.DropSink();
  EXPECT_EQ(running.refs, 1u);
}

TEST(OleServerDefaultInterface, ReadingItConnectsFirst) {
  FakeObject running;
  FakeSystem system;
  system.running = &running;
  TFakeServer server;
  server.SetActivation(system.Calls());
  EXPECT_EQ(server.Default(), static_cast<IFake*>(&running));
  EXPECT_EQ(system.log.activeObjectCalls, 1);
}

// The attach kind waits for ConnectTo, so Connect returns without an error and without calling the
// system. Reading the interface tries to connect as well, still gets nothing, and only then
// raises. The sum of the three counters covers both attempts.
TEST(OleServerDefaultInterface, AttachKindObtainsNothingAndReadingFailsWithTheAssertionMessage) {
  FakeSystem system;
  TFakeServer server;
  server.SetActivation(system.Calls());
  server.SetConnectKind(ckAttachToInterface);
  server.Connect();
  EXPECT_FALSE(server.Connected());
  try {
    server.Default();
    ADD_FAILURE() << "DefaultInterface answered";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(),
              "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or "
              "'ConnectTo' before this operation");
  }
  EXPECT_EQ(system.log.activeObjectCalls + system.log.createCalls + system.log.createExCalls, 0);
}

// No activation is installed, because an interface that is handed in needs none. The second
// ConnectTo must first unadvise and release the earlier object; otherwise the component would keep
// receiving events from both.
TEST(OleServerDefaultInterface, ConnectToTakesTheGivenInterfaceAndAdvisesOnIt) {
  FakeObject first, second;
  {
    TFakeServer server;
    server.SetConnectKind(ckAttachToInterface);
    server.ConnectTo(&first);
    EXPECT_EQ(server.Default(), static_cast<IFake*>(&first));
    EXPECT_NE(first.Sink(), nullptr);
    server.ConnectTo(&second);
    EXPECT_EQ(first.Sink(), nullptr) << "the earlier object was not disconnected";
    EXPECT_NE(second.Sink(), nullptr);
  }
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

// --- The sink -----------------------------------------------------------------------------------

struct QueryRow {
  const char* name;
  IID iid;
  HRESULT expect;
};

TEST(ServerEventDispatch, AnswersIUnknownIDispatchAndTheEventInterfaceOnly) {
  TFakeServer server;
  TServerEventDispatch* sink = server.EventDispatch();
  const QueryRow rows[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IDispatch", IID_IDispatch, S_OK},
      {"the event interface", kFakeEvents, S_OK},
      {"the default interface", IFake::iid, E_NOINTERFACE},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, E_NOINTERFACE},
  };
  for (const QueryRow& row : rows) {
    // The pointer starts as a non-null value, so the failing rows prove that QueryInterface clears
    // it and does not merely leave it alone.
    void* out = reinterpret_cast<void*>(1);
    const HRESULT hr = sink->QueryInterface(row.iid, &out);
    EXPECT_EQ(hr, row.expect) << row.name << ": got " << HResultHex(hr);
    if (hr == S_OK) {
      // The three accepted IIDs must yield the same pointer. The Release that follows returns 1,
      // which is the component's own reference, so each successful query added exactly one.
      EXPECT_EQ(out, static_cast<IDispatch*>(sink)) << row.name;
      EXPECT_EQ(sink->Release(), 1u) << row.name;
    } else {
      EXPECT_EQ(out, nullptr) << row.name;
    }
  }
  EXPECT_EQ(sink->AddRef(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
}

TEST(ServerEventDispatch, TypeInformationIsNotOffered) {
  TFakeServer server;
  TServerEventDispatch* sink = server.EventDispatch();
  // Both outputs start with values that cannot be the answer, so the checks show that the sink
  // really writes 0 and null.
  UINT count = 9;
  EXPECT_EQ(sink->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(sink->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  DISPID id = 0;
  LPOLESTR names[] = {nullptr};
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, names, 1, 0, &id), E_NOTIMPL);
}

// Automation passes arguments last to first, so the array {"third", 2, "first"} must reach the
// handler as "first", "2", "third". The handler then overwrites params[0], which corresponds to
// args[2]; that argument still reads "first" because the handler works on copies.
TEST(ServerEventDispatch, ArgumentsArriveInDeclarationOrderAsCopiesAndNothingIsWrittenBack) {
  TFakeServer server;
  std::vector<std::string> seen;
  DISPID seenId = 0;
  server.onEvent = [&](DISPID id, TVariantArray& params) {
    seenId = id;
    for (OleVariant& p : params) seen.push_back(p.AsString());
    params[0] = OleVariant("changed by the handler");
  };
  // Slot 0 is the last parameter.
  OleVariant args[3] = {OleVariant("third"), OleVariant(int32_t{2}), OleVariant("first")};
  // These are plain structure copies that share their strings with args. The args variants stay
  // the owners, so raw is not cleared and args must live until the call is over.
  VARIANT raw[3] = {args[0].Raw(), args[1].Raw(), args[2].Raw()};
  DISPPARAMS params{raw, nullptr, 3, 0};
  // The result, the exception record and the argument index are filled with marker values (55, 77,
  // 99) so that any write by the sink would show. Events return nothing to the server, so all
  // three must come back unchanged.
  VARIANT result;
  VariantInit(&result);
  result.vt = VT_I4;
  result.lVal = 55;
  EXCEPINFO info{};
  info.scode = 77;
  UINT argErr = 99;
  EXPECT_EQ(server.EventDispatch()->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &info, &argErr), S_OK);
  EXPECT_EQ(seenId, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "2", "third"}));
  EXPECT_EQ(args[2].AsString(), "first") << "the caller's argument was changed";
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 55);
  EXPECT_EQ(info.scode, 77);
  EXPECT_EQ(argErr, 99u);
}

// Both forms of having no arguments must reach the handler: a null DISPPARAMS, and one whose count
// is 5 but whose array pointer is null. Trusting that count would read through the null pointer.
// The starting value 99 shows that the handler really set the 0.
TEST(ServerEventDispatch, ACallWithoutParametersDeliversAnEmptyArray) {
  TFakeServer server;
  int calls = 0;
  size_t count = 99;
  server.onEvent = [&](DISPID, TVariantArray& params) {
    ++calls;
    count = params.size();
  };
  EXPECT_EQ(server.EventDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS noArray{nullptr, nullptr, 5, 0};  // a count without arguments is read as none
  EXPECT_EQ(server.EventDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &noArray, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count, 0u);
}

// A server may hold the sink longer than the component lives. The count goes from 1 to 2 with the
// AddRef, back to 1 when the component is destroyed, to 2 with the query, then to 1 and 0. In
// between, an event call must succeed without touching the destroyed component or its handler.
TEST(ServerEventDispatch, ADetachedSinkAnswersSOkAndDoesNothing) {
  auto server = std::make_unique<TFakeServer>();
  int calls = 0;
  server->onEvent = [&](DISPID, TVariantArray&) { ++calls; };
  TServerEventDispatch* sink = server->EventDispatch();
  sink->AddRef();  // as a server would hold it
  server.reset();
  EXPECT_FALSE(sink->Attached());
  OleVariant arg("x");
  VARIANT raw[1] = {arg.Raw()};
  DISPPARAMS params{raw, nullptr, 1, 0};
  EXPECT_EQ(sink->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(calls, 0);
  // A server that asks the detached sink for the event interface before each call still gets it.
  void* out = nullptr;
  EXPECT_EQ(sink->QueryInterface(kFakeEvents, &out), S_OK);
  EXPECT_EQ(sink->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);  // freed here; the sanitizer build checks it
}

// Deleting the component in the handler unadvises the sink, which drops the object's reference,
// and gives up the component's own. Invoke is still running on that sink, so it has to keep itself
// alive until it returns. InvokeEvent's copy of the handler does the same for the function being
// executed.
TEST(ServerEventDispatch, AHandlerThatFreesItsComponentDoesNotTakeTheSinkAwayMidCall) {
  FakeObject running;
  FakeSystem system;
  system.running = &running;
  auto* server = new TFakeServer;
  server->SetActivation(system.Calls());
  server->Connect();
  // This is a borrowed pointer. The test must not use it after the Invoke below, because by then
  // the sink may have been freed.
  IDispatch* sink = running.Sink();
  ASSERT_NE(sink, nullptr);
  server->onEvent = [&](DISPID, TVariantArray&) { delete server; };
  EXPECT_EQ(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(running.Sink(), nullptr);
  EXPECT_EQ(running.refs, 1u);
}

// An exception must not cross the COM boundary into the server, so the sink answers S_OK and
// queues the failure for the Qt loop. The list must therefore be empty right after Invoke and
// filled only once processEvents has run.
TEST(ServerEventDispatch, AFailingHandlerAnswersSOkAndReachesTheErrorDisplayAfterTheCall) {
  std::vector<std::string> shown;
  Application.OnException = [&](TObject*, const std::exception& e) { shown.push_back(e.what()); };
  TFakeServer server;
  server.onEvent = [](DISPID, TVariantArray&) { throw EOleException("Catastrophic failure", E_UNEXPECTED, "", "", 0); };
  EXPECT_EQ(server.EventDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_TRUE(shown.empty()) << "the failure was shown inside the event call";
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, std::vector<std::string>{"Catastrophic failure"});
  // Application is global and the handler captures the local list by reference, so it is removed
  // before the list goes out of scope.
  Application.OnException = nullptr;
}

// --- Failure results ----------------------------------------------------------------------------

struct ResultRow {
  const char* name;
  HRESULT code;
  std::optional<std::string> description;  // no error information when empty
  const char* expectMessage;
};

// Stops and blanks are stripped from the end first, and only then is it decided whether any text
// is left. "Too many . . \t\n" becomes "Too many", while " ..." shrinks to nothing and falls back
// to the system text, "Unspecified error". A question mark is not stripped.
TEST(SafeCallResult, MessagesComeFromTheDescriptionTheSystemTextOrTheCode) {
  const ResultRow rows[] = {
      {"a full stop is removed", E_UNEXPECTED, "Unknown part number X.", "Unknown part number X"},
      {"stops and blanks are removed", E_UNEXPECTED, "Too many . . \t\n", "Too many"},
      {"other endings stay", E_UNEXPECTED, "Really?", "Really?"},
      {"an empty description takes the system text", RPC_E_DISCONNECTED, "",
       "The object invoked has disconnected from its clients"},
      {"no error information takes the system text", E_ACCESSDENIED, std::nullopt, "Access is denied"},
      {"a description of stops only takes the system text", E_FAIL, " ...", "Unspecified error"},
      {"an unknown code without text", HRESULT_CODE(0x80041234), std::nullopt, "OLE error 80041234"},
  };
  for (const ResultRow& row : rows) {
    // An empty description is not the same as none: the error information then still exists, so
    // the source and help fields must arrive even though the message comes from the system text.
    if (row.description) {
      ErrorInfoFields fields;
      fields.description = *row.description;
      fields.source = "Fake.Server";
      fields.helpFile = "help.hlp";
      fields.helpContext = 12;
      ASSERT_EQ(SetErrorInfoFields(fields), S_OK);
    } else {
      // Error information belongs to the thread and survives from earlier calls, so it is cleared
      // here to keep the previous row's text out of this one.
      SetErrorInfo(0, nullptr);
    }
    try {
      CheckSafeCallResult(row.code);
      ADD_FAILURE() << row.name << ": no exception";
    } catch (const EOleException& e) {
      EXPECT_EQ(e.Message(), row.expectMessage) << row.name;
      EXPECT_EQ(e.ErrorCode(), row.code) << row.name << ": got " << HResultHex(e.ErrorCode());
      EXPECT_EQ(e.Source(), row.description ? "Fake.Server" : "") << row.name;
      EXPECT_EQ(e.HelpFile(), row.description ? "help.hlp" : "") << row.name;
      EXPECT_EQ(e.HelpContext(), row.description ? 12 : 0) << row.name;
    }
    ComPtr<IErrorInfo> left;
    // S_FALSE means that nothing is left on the thread. The check must consume the error
    // information, or a later failure without its own would report this one's text.
    EXPECT_EQ(GetErrorInfo(0, left.put()), S_FALSE) << row.name << ": the error information was not taken";
  }
}

// Success is decided by the sign bit of the code, not by comparison with S_OK: S_FALSE is 1 and
// 0x00040000 has its top bit clear, so neither raises.
TEST(SafeCallResult, SuccessCodesIncludingSFalseRaiseNothing) {
  EXPECT_NO_THROW(CheckSafeCallResult(S_OK));
  EXPECT_NO_THROW(CheckSafeCallResult(S_FALSE));
  EXPECT_NO_THROW(CheckSafeCallResult(0x00040000));
}

// A call whose result says the server is gone lets go of the object and the sink without calling
// it (it cannot answer), so that the next Connect reaches a new one; any other failure keeps the
// connection.
TEST(OleServerGone, AServerGoneIsLetGoAndOtherFailuresKeepTheConnection) {
  struct Row {
    const char* name;
    HRESULT code;
    // True for codes that say the connection to the server is lost. RPC_E_TIMEOUT is not among
    // them, since a slow server may still hold the object and the sink.
    bool letGo;
  } rows[] = {
      {"disconnected", RPC_E_DISCONNECTED, true},
      {"object not connected", CO_E_OBJNOTCONNECTED, true},
      {"server unavailable", RPC_S_SERVER_UNAVAILABLE_HR, true},
      {"call failed", RPC_S_CALL_FAILED_HR, true},
      {"a refusal of the server", E_UNEXPECTED, false},
      {"a timeout: the server may still answer", RPC_E_TIMEOUT, false},
      {"access denied", E_ACCESSDENIED, false},
  };
  for (const Row& row : rows) {
    FakeObject object;
    TFakeServer server;
    int lost = 0;
    server.OnServerLost = [&](TOleServer* sender) {
      EXPECT_EQ(sender, &server);
      ++lost;
    };
    server.ConnectTo(&object);
    // The address is kept only for comparison. In the rows that let go, Unadvise is not called, so
    // the object still holds the old sink; its memory cannot be reused, and a different address
    // therefore really means a new sink.
    TServerEventDispatch* const sink = server.EventDispatch();
    ASSERT_NE(server.EventsConnection(), 0u) << row.name;
    SetErrorInfo(0, nullptr);
    EXPECT_THROW(server.CallResulting(row.code), EOleException) << row.name;
    EXPECT_EQ(server.Connected(), !row.letGo) << row.name;
    EXPECT_EQ(lost, row.letGo ? 1 : 0) << row.name;
    EXPECT_EQ(server.EventsConnection() == 0, row.letGo) << row.name;
    // This must hold for the kept connections as well, because a failure that leaves the server
    // connected is no reason to unadvise. It is checked before the explicit Disconnect below,
    // which does unadvise in those rows.
    EXPECT_TRUE(object.unadvisedCookies.empty()) << row.name << ": the gone server was called";
    EXPECT_EQ(server.EventDispatch() != sink, row.letGo) << row.name << ": a new sink for the next server";
    // The handler refers to locals of this loop pass, so it is removed before the component is
    // disconnected and destroyed.
    server.OnServerLost = nullptr;
    server.Disconnect();
    // In the rows that let go, the reference was already released by the failing call and
    // Disconnect finds nothing to do; in the others Disconnect releases it. Both ways must end at
    // 1.
    EXPECT_EQ(object.refs, 1u) << row.name << ": a reference was kept";
  }
}

}  // namespace
