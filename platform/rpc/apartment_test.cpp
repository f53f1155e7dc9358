// The apartment's life: initialisation counts, the wrong thread, the settings, and standalone
// references inside one apartment.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/socket_directory.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

// Runs the apartment functions and the private socket directory through normal use and refusals.
// The fixture points XDG_RUNTIME_DIR at a fresh directory for each of its tests, and its tear-down
// expects every CoInitializeEx to have been matched by then. The marshalling tests follow an
// object from its bytes back to a pointer, counting external references and live objects on the
// way. The socket directory tests do without the fixture and without an apartment, and set or
// unset the variable themselves.
class ApartmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication();
    std::string runtime = dir_.path().toStdString() + "/run";
    ::mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  // GoogleTest runs this after a failed ASSERT too, so a test that left early with its apartment
  // still initialised is reported here as well.
  void TearDown() override { EXPECT_FALSE(CoIsApartmentThread()); }
  QTemporaryDir dir_;
};

TEST_F(ApartmentTest, InitialisationCountsAndTheLastUninitializeEndsIt) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // S_FALSE is a success code: it also counts and needs its own CoUninitialize. The count runs 1,
  // 2, 1, 0, and the thread stops being an apartment only at 0.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_TRUE(CoIsApartmentThread());
  CoUninitialize();
  EXPECT_TRUE(CoIsApartmentThread());
  CoUninitialize();
  EXPECT_FALSE(CoIsApartmentThread());
  // An unmatched CoUninitialize changes nothing.
  CoUninitialize();
}

TEST_F(ApartmentTest, OtherThreadsAndMultithreadedApartmentsAreRefused) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_INVALIDARG);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // Both start with the opposite of the expected outcome, so a thread that never wrote them would
  // fail the checks.
  HRESULT other = S_OK;
  bool otherIsApartment = true;
  std::thread t([&] {
    other = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    otherIsApartment = CoIsApartmentThread();
  });
  // The results are captured by reference and may be read only after the join.
  t.join();
  EXPECT_EQ(other, RPC_E_WRONG_THREAD);
  EXPECT_FALSE(otherIsApartment);
  CoUninitialize();
}

TEST_F(ApartmentTest, MarshalFunctionsNeedTheApartment) {
  std::vector<uint8_t> bytes;
  ComPtr<IDispatch> object = testing::TestObject::Create();
  EXPECT_EQ(CoMarshalInterface(&bytes, IID_IDispatch, object.get()), CO_E_NOTINITIALIZED);
  void* out = nullptr;
  EXPECT_EQ(CoUnmarshalInterface(bytes, IID_IDispatch, &out), CO_E_NOTINITIALIZED);
}

TEST_F(ApartmentTest, CallTimeoutIsASetting) {
  // The setting outlives this test, so the old value is put back at the end.
  uint32_t saved = CoGetCallTimeout();
  CoSetCallTimeout(1234);
  EXPECT_EQ(CoGetCallTimeout(), 1234u);
  CoSetCallTimeout(0);
  // Zero is not kept as "no timeout" but raised to the smallest value, 1.
  EXPECT_EQ(CoGetCallTimeout(), 1u);
  CoSetCallTimeout(saved);
}

TEST_F(ApartmentTest, StandaloneReferenceInTheOwnApartmentGivesTheObjectAndHoldsIt) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    // The inner scope lets the pointers go before CoUninitialize ends the apartment.
    ComPtr<IDispatch> object = testing::TestObject::Create();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(CoMarshalInterface(&bytes, IID_IDispatch, object.get()), S_OK);
    EXPECT_EQ(CoExternalReferenceCount(), 1u);
    std::string text = MarshalledReferenceToText(bytes);
    std::vector<uint8_t> back;
    ASSERT_TRUE(MarshalledReferenceFromText(text, &back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(MarshalledReferenceFromText("abc", &back));
    EXPECT_FALSE(MarshalledReferenceFromText("zz", &back));
    ComPtr<IDispatch> same;
    ASSERT_EQ(CoUnmarshalInterface(bytes, IID_IDispatch, same.put_void()), S_OK);
    // Within its own apartment a reference leads to the object itself, not to a proxy, so the
    // pointers are equal.
    EXPECT_EQ(same.get(), object.get());
    // The hold keeps the object when the creator lets go.
    object = same = nullptr;
    EXPECT_EQ(testing::TestObject::LiveCount(), 1);
    // Unmarshalling did not use up the hold; CoReleaseMarshalData ends it, and with it the
    // object's last reference.
    EXPECT_EQ(CoReleaseMarshalData(bytes), S_OK);
    EXPECT_EQ(testing::TestObject::LiveCount(), 0);
    // The bytes are still well formed but name an object no longer exported, hence a different
    // error than for the junk below.
    EXPECT_EQ(CoUnmarshalInterface(bytes, IID_IDispatch, same.put_void()), CO_E_OBJNOTCONNECTED);
    void* none = nullptr;
    const uint8_t junk[] = {1, 2, 3};
    EXPECT_EQ(CoUnmarshalInterface(junk, IID_IDispatch, &none), E_INVALIDARG);
  }
  CoUninitialize();
}

TEST_F(ApartmentTest, DisconnectedObjectIsReleased) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<IDispatch> object = testing::TestObject::Create();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(CoMarshalInterface(&bytes, IID_IDispatch, object.get()), S_OK);
  EXPECT_EQ(CoDisconnectObject(object.get(), 0), S_OK);
  // Disconnecting drops the external hold at once, while the test's own pointer keeps the object
  // alive until the next line.
  EXPECT_EQ(CoExternalReferenceCount(), 0u);
  object = nullptr;
  EXPECT_EQ(testing::TestObject::LiveCount(), 0);
  CoUninitialize();
}

TEST(SocketDirectoryTest, PrivateDirectoryIsMadeAndCheckedForOwnerAndMode) {
  QTemporaryDir dir;
  std::string runtime = dir.path().toStdString();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Result<std::string> made = PrivateSocketDirectory();
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value(), runtime + "/vantoro");
  struct stat st {};
  ASSERT_EQ(::stat(made.value().c_str(), &st), 0);
  // The mask leaves the permission bits alone, without the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory others may open is refused, not repaired behind the user's back.
  ::chmod(made.value().c_str(), 0755);
  Result<std::string> open = PrivateSocketDirectory();
  EXPECT_FALSE(open.ok());
  EXPECT_EQ(open.code(), E_ACCESSDENIED);
  ::chmod(made.value().c_str(), 0700);
}

TEST(SocketDirectoryTest, FallbackUnderTmpWhenRuntimeDirectoryIsUnset) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because unsetenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  std::string fallback = "/tmp/vantoro-" + std::to_string(::geteuid());
  struct stat before {};
  // Looked up before PrivateSocketDirectory can create the directory; afterwards nobody could tell
  // whose it is.
  bool existed = ::stat(fallback.c_str(), &before) == 0;
  Result<std::string> made = PrivateSocketDirectory();
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value(), fallback);
  struct stat st {};
  ASSERT_EQ(::stat(made.value().c_str(), &st), 0);
  // Only the bits of group and others must be clear: 0700 & 077 is 0, while 0755 & 077 would be
  // 055.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Only what this test made is taken away (and only while empty).
  if (!existed) ::rmdir(fallback.c_str());
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace rpc
