// The entry point follows remote.conf while it runs: turned on, off, moved to another port, a
// file that cannot be used, a directory that did not exist yet. In-process, on loopback, with
// the identities and clients of platform/remote's test support.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation/service/remote_entry.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/secret_file.h"
#include "platform/remote/testing/remote_test_support.h"

namespace activation::service {
namespace {

using remote::testing::ConnectClient;
using remote::testing::FreeLoopbackPort;
using remote::testing::RawConnect;
using remote::testing::SpinFor;
using remote::testing::SpinUntil;
using remote::testing::TestIdentity;

// Long enough for the watch on a busy machine; every wait ends as soon as its condition holds.
constexpr int kNoticeMs = 10000;

class RemoteEntryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote::testing::PrepareLinkTests();
    paths_ = std::make_unique<remote::RemotePaths>(home_.paths());
  }

  void TearDown() override { entry_.reset(); }

  // The machine's identity, as vantoro-remote init leaves it.
  void MakeIdentity() {
    ASSERT_TRUE(remote::EnsurePrivateDirectory(paths_->privateDir()).ok());
    ASSERT_TRUE(TestIdentity("machine")
                    .Save(paths_->machineKey(), paths_->machineCertificate(), remote::Overwrite::kReplace)
                    .ok());
  }

  // remote.conf as vantoro-remote writes it (a new file renamed over the old), alice admitted.
  void WriteConfig(bool enabled, uint16_t port) {
    remote::MachineConfig config;
    config.enabled = enabled;
    config.port = port;
    config.listenAddress = "127.0.0.1";
    config.accounts.push_back({"alice", TestIdentity("alice").fingerprint(), true, true});
    ASSERT_TRUE(remote::SaveMachineConfig(*paths_, config).ok());
  }

  void Start() {
    Result<std::unique_ptr<RemoteEntry>> entry =
        RemoteEntry::Start(*paths_, [this](const std::string& message) { reports_.push_back(message); });
    ASSERT_TRUE(entry.ok()) << entry.error().message;
    entry_ = std::move(entry).value();
  }

  bool ListensOn(uint16_t port) {
    return SpinUntil([&] { return entry_->port() == port; }, kNoticeMs);
  }

  // The result of a client's connection to port with the activation route.
  static HRESULT Connect(uint16_t port) {
    return ConnectClient(port, TestIdentity("alice"), TestIdentity("machine").fingerprint())->result;
  }

  static bool Refused(uint16_t port) {
    int fd = RawConnect(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

  std::string Reports() const {
    std::string all;
    for (const std::string& r : reports_) all += r + "\n";
    return all;
  }

  remote::testing::TempHome home_;
  std::unique_ptr<remote::RemotePaths> paths_;
  std::unique_ptr<RemoteEntry> entry_;
  std::vector<std::string> reports_;
};

TEST_F(RemoteEntryWatchTest, RemoteAccessTurnedOnIsServedWithoutARestart) {
  MakeIdentity();
  const uint16_t port = FreeLoopbackPort();
  WriteConfig(false, port);
  Start();
  EXPECT_EQ(entry_->port(), 0);
  EXPECT_EQ(Connect(port), RPC_S_SERVER_UNAVAILABLE_HR);

  WriteConfig(true, port);
  ASSERT_TRUE(ListensOn(port)) << Reports();
  EXPECT_EQ(Connect(port), S_OK) << Reports();
}

TEST_F(RemoteEntryWatchTest, RemoteAccessTurnedOffClosesThePortAndLeavesOpenLinks) {
  MakeIdentity();
  const uint16_t port = FreeLoopbackPort();
  WriteConfig(true, port);
  Start();
  ASSERT_EQ(entry_->port(), port) << Reports();
  auto open = ConnectClient(port, TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_EQ(open->result, S_OK);

  WriteConfig(false, port);
  ASSERT_TRUE(ListensOn(0)) << Reports();
  EXPECT_TRUE(Refused(port)) << "the port is still open";
  EXPECT_EQ(Connect(port), RPC_S_SERVER_UNAVAILABLE_HR);
  SpinFor(100);
  EXPECT_TRUE(open->transport->IsOpen()) << "a link already open ended with the change";
}

TEST_F(RemoteEntryWatchTest, NewPortAnswersAndTheOldOneCloses) {
  MakeIdentity();
  const uint16_t before = FreeLoopbackPort();
  WriteConfig(true, before);
  Start();
  ASSERT_EQ(entry_->port(), before) << Reports();

  uint16_t after = FreeLoopbackPort();
  for (int i = 0; i < 8 && after == before; ++i) after = FreeLoopbackPort();
  ASSERT_NE(after, before);
  WriteConfig(true, after);
  ASSERT_TRUE(ListensOn(after)) << Reports();
  EXPECT_EQ(Connect(after), S_OK) << Reports();
  EXPECT_TRUE(Refused(before)) << "the old port is still open";
}

TEST_F(RemoteEntryWatchTest, BadFileIsReportedAndLetsNoConnectionInUntilItIsFixed) {
  MakeIdentity();
  const uint16_t port = FreeLoopbackPort();
  WriteConfig(true, port);
  Start();
  ASSERT_EQ(entry_->port(), port) << Reports();
  ASSERT_TRUE(reports_.empty()) << Reports();

  ASSERT_TRUE(remote::WritePrivateFile(paths_->machineConfig(), "[remote]\nenabled = perhaps\n",
                                       remote::Overwrite::kReplace)
                  .ok());
  ASSERT_TRUE(SpinUntil([&] { return !reports_.empty(); }, kNoticeMs)) << "the bad file was not reported";
  EXPECT_NE(reports_.back().find(paths_->machineConfig()), std::string::npos) << Reports();
  // The listener stays as it was, and lets nobody in while the file is bad: neither the accounts
  // of the file before nor any other.
  EXPECT_EQ(entry_->port(), port);
  EXPECT_EQ(Connect(port), RPC_S_SERVER_UNAVAILABLE_HR);

  WriteConfig(true, port);
  SpinFor(500);
  EXPECT_EQ(Connect(port), S_OK) << Reports();
  EXPECT_EQ(reports_.size(), 1u) << "a problem is reported once: " << Reports();
}

TEST_F(RemoteEntryWatchTest, FileInADirectoryMadeAfterTheStartIsNoticed) {
  // Nothing below the configuration home yet, as on a machine where vantoro-remote never ran.
  ASSERT_FALSE(std::filesystem::exists(paths_->vantoroDir()));
  Start();
  EXPECT_EQ(entry_->port(), 0);

  MakeIdentity();
  const uint16_t port = FreeLoopbackPort();
  WriteConfig(true, port);
  ASSERT_TRUE(ListensOn(port)) << Reports();
  EXPECT_EQ(Connect(port), S_OK) << Reports();
}

TEST_F(RemoteEntryWatchTest, FileRewrittenInPlaceIsNoticed) {
  MakeIdentity();
  const uint16_t port = FreeLoopbackPort();
  WriteConfig(false, port);
  Start();
  std::string text;
  {
    std::ifstream in(paths_->machineConfig());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string off = "enabled = no";
  const size_t at = text.find(off);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, off.size(), "enabled = yes");
  // An editor that writes the file itself, not a new one.
  std::ofstream(paths_->machineConfig(), std::ios::trunc) << text;
  ASSERT_TRUE(ListensOn(port)) << Reports();
}

}  // namespace
}  // namespace activation::service
