// The activation API inside one process (no apartment, so no service), and the agent through
// which other processes reach this one.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/process_agent.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/testing/activation_test_objects.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/automation/error_info.h"

namespace activation::client {
namespace {

using testing::CountedFactory;

const CLSID kClass = GuidLiteral("{44444444-0000-0000-0000-000000000001}");
// A second key, so that a weak and a strong running object entry can exist side by side without
// one replacing or hiding the other.
const CLSID kOther = GuidLiteral("{44444444-0000-0000-0000-000000000002}");

// The class object and running object tables are singletons of the process, so whatever one test
// registers would be seen by the next. Tests may therefore end with registrations in place and
// leave the cleanup to TearDown.
class ActivationApiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both resets must come before the counts are checked, because a registration still in a table
    // may hold a reference to factory. The value 1 is the fixture's own reference. The tables must
    // also let go here because factory is destroyed with the fixture, soon after.
    LocalClassObjects::Instance().ResetForTesting();
    LocalRunningObjects::Instance().ResetForTesting();
    EXPECT_EQ(factory.refs, 1u) << "a reference to the class object was left behind";
    EXPECT_EQ(factory.alive, 0) << "objects were left behind";
  }
  CountedFactory factory;
};

TEST_F(ActivationApiTest, AnInProcessRegistrationServesThisProcessUntilRevoked) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  {
    // The inner scope releases the object and the class object before the revocation; otherwise
    // the later check for exactly one reference would also count the one held by classObject.
    ComPtr<IUnknown> object;
    // Both contexts are allowed, yet the process's own registration answers first. Had the call
    // gone on to the service, it would have failed with CO_E_NOTINITIALIZED, since this thread has
    // no apartment.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               object.put_void()),
              S_OK);
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(factory.alive, 1);
    ComPtr<IClassFactory> classObject;
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IClassFactory::iid, classObject.put_void()),
              S_OK);
    EXPECT_EQ(classObject.get(), static_cast<IClassFactory*>(&factory)) << "the process's own class object";
  }
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u) << "revoking releases the class object";
  ComPtr<IUnknown> object;
  // Only the in-process context is given, so the search ends in this process with
  // REGDB_E_CLASSNOTREG. With CLSCTX_LOCAL_SERVER added it would go on to the service and fail for
  // lack of an apartment instead.
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

// One refused registration. The two null flags replace the object or the cookie pointer by null;
// context and flags are passed on unchanged.
struct RegisterRow {
  const char* name;
  bool nullObject;
  bool nullCookie;
  DWORD context;
  DWORD flags;
  HRESULT expected;
};

class RegisterRefusalTest : public ActivationApiTest, public ::testing::WithParamInterface<RegisterRow> {};

TEST_P(RegisterRefusalTest, RegistersNothing) {
  const RegisterRow& row = GetParam();
  // Starts at a value other than 0, so that finding 0 afterwards proves the refused call wrote to
  // the cookie and did not merely leave it alone.
  DWORD cookie = 77;
  HRESULT hr = CoRegisterClassObject(kClass, row.nullObject ? nullptr : &factory, row.context, row.flags,
                                     row.nullCookie ? nullptr : &cookie);
  EXPECT_EQ(hr, row.expected) << row.name << ": gave " << HResultHex(hr);
  if (!row.nullCookie) {
    EXPECT_EQ(cookie, 0u) << row.name;
  }
  // A refusal must leave neither a table entry nor an extra reference to the class object, also
  // when it comes as late as the attempt to reach the service.
  EXPECT_TRUE(LocalClassObjects::Instance().Snapshot().empty()) << row.name;
  EXPECT_EQ(factory.refs, 1u) << row.name;
}

// Five rows fail on an argument: for example, CLSCTX_INPROC_HANDLER is 0x2 and contains neither
// 0x1 nor 0x4, so it names no kind of server. The last row has valid arguments and fails only
// because offering a class to other processes needs an apartment.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegisterRefusalTest,
    ::testing::Values(
        RegisterRow{"null_cookie", false, true, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, E_POINTER},
        RegisterRow{"null_object", true, false, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, E_INVALIDARG},
        RegisterRow{"surrogate", false, false, CLSCTX_LOCAL_SERVER, REGCLS_SURROGATE, E_INVALIDARG},
        RegisterRow{"unknown_flag", false, false, CLSCTX_LOCAL_SERVER, 0x100, E_INVALIDARG},
        RegisterRow{"no_server_context", false, false, CLSCTX_INPROC_HANDLER, REGCLS_MULTIPLEUSE, E_INVALIDARG},
        RegisterRow{"local_server_without_apartment", false, false, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                    CO_E_NOTINITIALIZED}),
    [](const ::testing::TestParamInfo<RegisterRow>& info) { return std::string(info.param.name); });

// One creation attempt. Without registerInProcess nothing offers kClass, so the result depends on
// the context and the other arguments alone.
struct CreateRow {
  const char* name;
  bool registerInProcess;
  bool outer;
  bool nullOut;
  DWORD context;
  HRESULT expected;
};

class CreateTest : public ActivationApiTest, public ::testing::WithParamInterface<CreateRow> {};

TEST_P(CreateTest, GivesTheResultOfTheCase) {
  const CreateRow& row = GetParam();
  DWORD cookie = 0;
  if (row.registerInProcess) {
    ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  }
  CountedFactory outerObject;
  // Declared in the test body, so a created object is released before TearDown counts the living
  // ones. The registration is not revoked here; TearDown removes it.
  ComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(kClass, row.outer ? static_cast<IUnknown*>(&outerObject) : nullptr, row.context,
                                IID_IUnknown, row.nullOut ? nullptr : object.put_void());
  EXPECT_EQ(hr, row.expected) << row.name << ": gave " << HResultHex(hr);
  // The out pointer must agree with the result: set on success, null on every failure. With
  // nullOut the call never sees object, which then simply stays empty.
  EXPECT_EQ(static_cast<bool>(object), SUCCEEDED(row.expected)) << row.name;
}

// The order of the checks shows in the rows. A local server without an apartment gives
// CO_E_NOTINITIALIZED, but with an outer object the same context gives CLASS_E_NOAGGREGATION, so
// aggregation is refused before the service is needed. A context of 0 is refused even though the
// class is registered, and CLSCTX_REMOTE_SERVER alone still finds the own registration when no
// machine is named.
INSTANTIATE_TEST_SUITE_P(
    Rows, CreateTest,
    ::testing::Values(
        CreateRow{"own_class_in_process", true, false, false, CLSCTX_INPROC_SERVER, S_OK},
        CreateRow{"own_class_remote_context_on_this_machine", true, false, false, CLSCTX_REMOTE_SERVER, S_OK},
        CreateRow{"null_out_parameter", true, false, true, CLSCTX_INPROC_SERVER, E_POINTER},
        CreateRow{"no_context", true, false, false, 0, E_INVALIDARG},
        CreateRow{"in_process_only_and_not_registered", false, false, false, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        CreateRow{"local_server_without_apartment", false, false, false, CLSCTX_LOCAL_SERVER, CO_E_NOTINITIALIZED},
        CreateRow{"outer_object_for_own_class", true, true, false, CLSCTX_INPROC_SERVER, CLASS_E_NOAGGREGATION},
        CreateRow{"outer_object_across_processes", false, true, false, CLSCTX_LOCAL_SERVER, CLASS_E_NOAGGREGATION}),
    [](const ::testing::TestParamInfo<CreateRow>& info) { return std::string(info.param.name); });

std::string HostName() {
  // The zeroed buffer is one byte longer than the size passed on, so the text ends in a zero even
  // if a long host name is cut off without one.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST_F(ActivationApiTest, CreateInstanceExOnAMachineWithoutLoginFailsEveryEntryWithAccessDenied) {
  std::u16string machine = u"far-away-machine.example";
  COSERVERINFO info{0, machine.data(), nullptr, 0};
  // Both results start as S_OK, so the checks below pass only if the failure is written into each
  // entry and not just returned.
  MULTI_QI entries[2] = {{&IID_IUnknown, nullptr, S_OK}, {&IClassFactory::iid, nullptr, S_OK}};
  EXPECT_EQ(CoCreateInstanceEx(kClass, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, entries), E_ACCESSDENIED);
  for (const MULTI_QI& e : entries) {
    EXPECT_EQ(e.hr, E_ACCESSDENIED);
    EXPECT_EQ(e.pItf, nullptr);
  }
  ComPtr<IErrorInfo> error;
  // The HRESULT cannot say which machine refused; the thread's error object carries that, and its
  // description must contain the name that was asked for.
  ASSERT_EQ(GetErrorInfo(0, error.put()), S_OK);
  EXPECT_NE(ReadErrorInfo(error.get()).description.find("far-away-machine.example"), std::string::npos);
}

struct MachineRow {
  const char* name;
  std::u16string machine;  // "" with null: no server information at all
  bool nullInfo;
};

class ThisMachineTest : public ActivationApiTest, public ::testing::WithParamInterface<MachineRow> {};

// Each row is a way of naming this machine. All must lead to the local registration, as any row
// treated as remote would fail instead of creating an object.
TEST_P(ThisMachineTest, CreateInstanceExActivatesLocallyAndAnswersEachEntry) {
  const MachineRow& row = GetParam();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // A copy, because the parameter is const and pwszName is a pointer to writable characters. It
  // must outlive the call, since info only points into it.
  std::u16string machine = row.machine;
  COSERVERINFO info{0, machine.data(), nullptr, 0};
  MULTI_QI entries[2] = {{&IID_IUnknown, nullptr, S_OK}, {&IClassFactory::iid, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(kClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  row.nullInfo ? nullptr : &info, 2, entries);
  // One of the two interfaces is found: IUnknown succeeds and IClassFactory does not, so the
  // result is the partial success CO_S_NOTALLINTERFACES. This is a success code, and callers have
  // to look at each entry's hr.
  EXPECT_EQ(hr, CO_S_NOTALLINTERFACES) << row.name << ": " << HResultHex(hr);
  EXPECT_EQ(entries[0].hr, S_OK) << row.name;
  EXPECT_NE(entries[0].pItf, nullptr) << row.name;
  EXPECT_EQ(entries[1].hr, E_NOINTERFACE) << row.name << ": the object is no class factory";
  EXPECT_EQ(entries[1].pItf, nullptr);
  // MULTI_QI holds a plain pointer with a reference for the caller. Without this release the
  // object would still be alive when TearDown counts.
  if (entries[0].pItf) entries[0].pItf->Release();
}

// The mixed case of "LocalHost" checks that the machine name is compared without regard to case.
INSTANTIATE_TEST_SUITE_P(Rows, ThisMachineTest,
                         ::testing::Values(MachineRow{"no_server_information", u"", true},
                                           MachineRow{"empty_name", u"", false},
                                           MachineRow{"localhost", u"LocalHost", false},
                                           MachineRow{"own_host_name", Utf8ToWide(HostName()), false}),
                         [](const ::testing::TestParamInfo<MachineRow>& info) { return std::string(info.param.name); });

TEST_F(ActivationApiTest, CreateInstanceExRefusesMalformedEntries) {
  // The three calls each break one rule: an entry without an IID, a count of 0, and no array at
  // all. Nothing is registered, so E_INVALIDARG instead of REGDB_E_CLASSNOTREG shows that the
  // entries are checked before the class is looked up.
  MULTI_QI entry{nullptr, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(kClass, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, &entry), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstanceEx(kClass, nullptr, CLSCTX_INPROC_SERVER, nullptr, 0, &entry), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstanceEx(kClass, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, nullptr), E_INVALIDARG);
}

TEST_F(ActivationApiTest, ReleasingTheLastServerReferenceSuspendsTheClassObjects) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The count goes 0, 1, 2, 1, 0. Stopping begins only at the step from 1 to 0, not at the first
  // release, and it lasts until the class objects are resumed.
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  EXPECT_EQ(CoAddRefServerProcess(), 2u);
  EXPECT_EQ(CoReleaseServerProcess(), 1u);
  EXPECT_FALSE(LocalClassObjects::Instance().stopping());
  EXPECT_EQ(CoReleaseServerProcess(), 0u);
  EXPECT_TRUE(LocalClassObjects::Instance().stopping());
  EXPECT_EQ(CoReleaseServerProcess(), 0u) << "a release at 0 stays at 0";
  EXPECT_EQ(CoResumeClassObjects(), S_OK) << "nothing is offered to other processes, so no service is needed";
  EXPECT_FALSE(LocalClassObjects::Instance().stopping());
}

TEST_F(ActivationApiTest, WithoutAnApartmentTheRunningObjectTableIsTheProcesssOwn) {
  DWORD weak = 0, strong = 0;
  ASSERT_EQ(RegisterActiveObject(&factory, kClass, ACTIVEOBJECT_WEAK, &weak), S_OK);
  EXPECT_EQ(factory.refs, 1u) << "a weak entry holds no reference";
  ASSERT_EQ(RegisterActiveObject(&factory, kOther, ACTIVEOBJECT_STRONG, &strong), S_OK);
  EXPECT_EQ(factory.refs, 2u) << "a strong entry holds one";
  EXPECT_NE(weak, 0u);
  EXPECT_NE(weak, strong);
  {
    // The scope ends the reference that GetActiveObject handed out, so that the last count sees
    // only what the table itself holds.
    ComPtr<IUnknown> found;
    ASSERT_EQ(GetActiveObject(kClass, nullptr, found.put()), S_OK);
    EXPECT_EQ(found.get(), static_cast<IUnknown*>(&factory));
  }
  // Revoking the weak entry must not release anything, as it never took a reference. If it did,
  // the count would end at 0 instead of 1 after the strong entry is revoked as well.
  EXPECT_EQ(RevokeActiveObject(weak, nullptr), S_OK);
  EXPECT_EQ(RevokeActiveObject(weak, nullptr), E_INVALIDARG);
  ComPtr<IUnknown> found;
  EXPECT_EQ(GetActiveObject(kClass, nullptr, found.put()), MK_E_UNAVAILABLE);
  EXPECT_EQ(RevokeActiveObject(strong, nullptr), S_OK);
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(RegisterActiveObject(nullptr, kClass, ACTIVEOBJECT_WEAK, &weak), E_INVALIDARG);
  EXPECT_EQ(GetActiveObject(kClass, nullptr, nullptr), E_POINTER);
}

// The agent, called as another process would call it (through IDispatch).
class ProcessAgentTest : public ActivationApiTest {
 protected:
  // Attach takes over the pointer without adding a reference, so the agent ends with this ComPtr.
  // The agent is a member of the derived fixture and is therefore destroyed before factory.
  ProcessAgentTest() : agent(ComPtr<IDispatch>::Attach(new ProcessAgent({}))) {}
  HRESULT Call(protocol::DispCall& call, DISPID member, VARIANT* result) { return call.Invoke(agent.get(), member, result); }
  ComPtr<IDispatch> agent;
};

TEST_F(ProcessAgentTest, CreatesObjectsOfAnOfferedClassObjectAndRefusesWhenItIsNotOffered) {
  // Adds to the table directly, because CoRegisterClassObject with CLSCTX_LOCAL_SERVER would
  // contact the service and fail without an apartment.
  DWORD cookie = LocalClassObjects::Instance().Add(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  VARIANT result;
  VariantInit(&result);
  // The arguments are the cookie and then the IID. The new object comes back in the VARIANT, which
  // owns its reference, so VariantClear takes the number of living objects from 1 to 0.
  EXPECT_EQ(protocol::DispCall().Int(static_cast<int32_t>(cookie)).Guid(IID_IUnknown).Invoke(agent.get(), protocol::Agent::kCreateInstance,
                                                                                  &result),
            S_OK);
  EXPECT_EQ(result.vt, VT_UNKNOWN);
  EXPECT_EQ(factory.alive, 1);
  VariantClear(&result);
  EXPECT_EQ(factory.alive, 0);

  // Suspending keeps the registration and its cookie; only the agent's answer changes. A client
  // can thus meet this refusal with a cookie that was valid a moment ago.
  LocalClassObjects::Instance().SetAllSuspended(true);
  EXPECT_EQ(protocol::DispCall().Int(static_cast<int32_t>(cookie)).Guid(IID_IUnknown).Invoke(agent.get(), protocol::Agent::kCreateInstance,
                                                                                  &result),
            CO_E_SERVER_STOPPING);
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_EQ(protocol::DispCall().Int(12345).Invoke(agent.get(), protocol::Agent::kGetClassObject, &result), CO_E_SERVER_STOPPING)
      << "an unknown cookie";
}

TEST_F(ProcessAgentTest, TheClassObjectItHandsOutStopsWhenTheProcessStops) {
  DWORD cookie = LocalClassObjects::Instance().Add(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(protocol::DispCall().Int(static_cast<int32_t>(cookie)).Invoke(agent.get(), protocol::Agent::kGetClassObject, &result), S_OK);
  ComPtr<IClassFactory> gate;
  // QueryInterface gives gate a reference of its own, so the class object handed out survives the
  // clearing of the VARIANT.
  ASSERT_EQ(result.punkVal->QueryInterface(IClassFactory::iid, gate.put_void()), S_OK);
  VariantClear(&result);
  EXPECT_NE(gate.get(), static_cast<IClassFactory*>(&factory)) << "the class object is handed out behind a gate";
  ComPtr<IUnknown> object;
  EXPECT_EQ(gate->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
  // Locks pass through the gate to the real factory, whose own count shows them.
  EXPECT_EQ(gate->LockServer(1), S_OK);
  EXPECT_EQ(factory.locks, 1);
  EXPECT_EQ(gate->LockServer(0), S_OK);
  // Emptied first, so that the last check can show that the refused creation handed nothing back.
  object = nullptr;
  // The pair takes the server count from 0 to 1 and back to 0, which suspends the class objects.
  // The gate was handed out before that and must still refuse, so it looks at the state on each
  // creation and not just when it is obtained.
  CoAddRefServerProcess();
  CoReleaseServerProcess();
  EXPECT_EQ(gate->CreateInstance(nullptr, IID_IUnknown, object.put_void()), CO_E_SERVER_STOPPING);
  EXPECT_FALSE(object);
}

TEST_F(ProcessAgentTest, HasNoTypeInformationToGiveAtAnyIndex) {
  // The answer of every small dispatch object without type information (DispatchObjectBase).
  UINT count = 7;
  EXPECT_EQ(agent->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  for (UINT index : {0u, 1u}) {
    // A non-null start value that is never dereferenced; it shows that the failing call sets the
    // out pointer to null.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(agent->GetTypeInfo(index, 0, &info), E_NOTIMPL) << "index " << index;
    EXPECT_EQ(info, nullptr);
  }
}

TEST_F(ProcessAgentTest, GivesRegisteredRunningObjectsUntilTheyAreRevoked) {
  DWORD cookie = LocalRunningObjects::Instance().Add(&factory, kClass, false);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(protocol::DispCall().Int(static_cast<int32_t>(cookie)).Invoke(agent.get(), protocol::Agent::kGetActiveObject, &result), S_OK);
  // Unlike a class object, a running object is handed out as itself, with no gate in between.
  EXPECT_EQ(result.punkVal, static_cast<IUnknown*>(&factory));
  VariantClear(&result);
  LocalRunningObjects::Instance().Remove(cookie);
  EXPECT_EQ(protocol::DispCall().Int(static_cast<int32_t>(cookie)).Invoke(agent.get(), protocol::Agent::kGetActiveObject, &result),
            MK_E_UNAVAILABLE);
}

struct BadCallRow {
  const char* name;
  DISPID member;
  int argumentKind;  // 0: none, 1: one text, 2: two integers
  HRESULT expected;
};

class AgentBadCallTest : public ProcessAgentTest, public ::testing::WithParamInterface<BadCallRow> {};

TEST_P(AgentBadCallTest, IsRefusedWithADispatchCode) {
  const BadCallRow& row = GetParam();
  protocol::DispCall call;
  // One argument is the right number for kGetActiveObject, so this text fails on its type and not
  // on the argument count.
  if (row.argumentKind == 1) call.Text("{not a number}");
  if (row.argumentKind == 2) call.Int(1).Int(2);
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = call.Invoke(agent.get(), row.member, &result);
  EXPECT_EQ(hr, row.expected) << row.name << ": gave " << HResultHex(hr);
  VariantClear(&result);
}

// In the last row cookie 1 is not registered, yet the answer is DISP_E_TYPEMISMATCH and not
// CO_E_SERVER_STOPPING: argument types are checked before the cookie is looked up.
INSTANTIATE_TEST_SUITE_P(
    Rows, AgentBadCallTest,
    ::testing::Values(BadCallRow{"unknown_member", 99, 0, DISP_E_MEMBERNOTFOUND},
                      BadCallRow{"missing_arguments", protocol::Agent::kGetActiveObject, 0, DISP_E_BADPARAMCOUNT},
                      BadCallRow{"text_for_a_cookie", protocol::Agent::kGetActiveObject, 1, DISP_E_TYPEMISMATCH},
                      BadCallRow{"integer_for_an_iid", protocol::Agent::kCreateInstance, 2, DISP_E_TYPEMISMATCH}),
    [](const ::testing::TestParamInfo<BadCallRow>& info) { return std::string(info.param.name); });

TEST_F(ProcessAgentTest, ResolvesItsMemberNames) {
  // Written in lower case because names in Automation are matched without regard to case.
  std::u16string name = u"getactiveobject";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(agent->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, protocol::Agent::kGetActiveObject);
  std::u16string unknown = u"Launch";
  names[0] = unknown.data();
  EXPECT_EQ(agent->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // The id still held the member found before; a failed lookup must overwrite it, so that no
  // caller goes on to invoke a stale member.
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

}  // namespace
}  // namespace activation::client
