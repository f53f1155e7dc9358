// The machine configuration file: defaults, round trip, and what a bad file says.
#include "platform/remote/machine_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::TempHome;

// Sixty-four digits, the length a certificate-sha256 needs, and in lower case because a test below
// compares them as text with what ToHex() returns.
const std::string kFp = "3f9a00112233445566778899aabbccddeeff00112233445566778899aabbccdd";

// The expected values are written as literals and not as the header's constants, so a changed
// default fails here and has to be changed on purpose.
TEST(MachineConfig, WithoutTheFileRemoteAccessIsOff) {
  TempHome home;
  auto config = LoadMachineConfig(home.paths());
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_FALSE(config.value().enabled);
  EXPECT_EQ(config.value().port, 47010);
  EXPECT_EQ(config.value().keepAliveSeconds, 30);
  EXPECT_EQ(config.value().handshakeTimeoutSeconds, 10);
  EXPECT_TRUE(config.value().accounts.empty());
  EXPECT_EQ(home.paths().machineConfig(), home.configHome() + "/vantoro/remote.conf");
}

// The text mixes the spellings the parser has to accept: section and setting names in another
// letter case, YES and on for a true value, blanks around a line or none around '=', empty lines,
// and comment lines that begin with '#' or ';'.
TEST(MachineConfig, ParsesEverySettingAndRoundTrips) {
  const std::string text =
      "# comment\n"
      "[Remote]\n"
      "  Enabled = YES \n"
      "port=47999\n"
      "listen-address = 127.0.0.1\n"
      "machine-name = Host-One\n"
      "address = host1.example.org\n"
      "keepalive-seconds = 5\n"
      "handshake-timeout-seconds = 3\n"
      "max-pending-handshakes = 12\n"
      "\n"
      "[account alice]\n"
      "certificate-sha256 = " + kFp + "\n"
      "launch = yes\n"
      "; access is off by default\n"
      "[account svc.backup-1]\n"
      "certificate-sha256 = " + std::string(64, 'e') + "\n"
      "access = on\n";
  auto parsed = ParseMachineConfig(text, "remote.conf");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // A reference into parsed, so the account addresses compared below stay valid for as long as
  // parsed lives and its vector is not changed.
  const MachineConfig& c = parsed.value();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.port, 47999);
  EXPECT_EQ(c.listenAddress, "127.0.0.1");
  EXPECT_EQ(c.machineName, "Host-One");
  EXPECT_EQ(c.address, "host1.example.org");
  EXPECT_EQ(c.keepAliveSeconds, 5);
  EXPECT_EQ(c.handshakeTimeoutSeconds, 3);
  EXPECT_EQ(c.maxPendingHandshakes, 12);
  ASSERT_EQ(c.accounts.size(), 2u);
  EXPECT_EQ(c.accounts[0].name, "alice");
  EXPECT_TRUE(c.accounts[0].mayLaunch);
  // Alice's section sets only launch and the second account's only access, so a right that is not
  // named must stay false and the two must not be mixed up.
  EXPECT_FALSE(c.accounts[0].mayAccess);
  EXPECT_EQ(c.accounts[0].fingerprint.ToHex(), kFp);
  EXPECT_FALSE(c.accounts[1].mayLaunch);
  EXPECT_TRUE(c.accounts[1].mayAccess);
  // Comparing addresses proves that FindAccount returns the element inside accounts and not a
  // copy; an unknown name gives nullptr.
  EXPECT_EQ(c.FindAccount(c.accounts[1].fingerprint), &c.accounts[1]);
  EXPECT_EQ(c.FindAccount("nobody"), nullptr);

  // The formatted text must itself be accepted by the parser, and formatting the result again must
  // give the same text. Texts are compared because MachineConfig declares no operator==.
  auto again = ParseMachineConfig(FormatMachineConfig(c), "formatted");
  ASSERT_TRUE(again.ok()) << again.error().message << "\n" << FormatMachineConfig(c);
  EXPECT_EQ(FormatMachineConfig(again.value()), FormatMachineConfig(c));
}

// Numbers and yes/no may carry a comment, as in every settings file of the system.
TEST(MachineConfig, NumbersAndYesNoMayEndWithAComment) {
  // The number has to end before the '#', leaving 47011. Values that are names behave differently:
  // the table below expects `machine-name = lab # old` to be refused, not cut to `lab`.
  auto parsed = ParseMachineConfig("[remote]\nenabled = yes # since May\nport = 47011 # the firewall's\n", "cfg");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed.value().enabled);
  EXPECT_EQ(parsed.value().port, 47011);
}

TEST(MachineConfig, BadFilesTable) {
  // A complete, valid section that ends in a newline, so a row can append a setting or another
  // section and be wrong in that one place. Doubling it repeats both the name and the certificate,
  // and the row expects the complaint about the name; the row with bob repeats the certificate
  // alone.
  const std::string account = "[account alice]\ncertificate-sha256 = " + kFp + "\n";
  struct Row {
    const char* name;
    std::string text;
    std::string message;  // expected part of the error
  } rows[] = {
      {"setting outside a section", "enabled = yes\n", "cfg:1: a setting must follow a section name"},
      {"unclosed section", "[remote\n", "cfg:1: a section name must end with ']'"},
      {"not a setting", "[remote]\nenabled\n", "cfg:2: expected 'name = value'"},
      {"misspelt setting", "[remote]\nenabeld = yes\n", "cfg:2: unknown setting 'enabeld' in [remote]"},
      {"empty section name", "[]\n", "cfg:1: empty section name"},
      {"setting without a name", "[remote]\n = yes\n", "cfg:2: a setting needs a name"},
      {"a comment does not end a name", "[remote]\nmachine-name = lab # old\n", "cfg:2: machine-name is not a valid"},
      {"bad boolean", "[remote]\nenabled = maybe\n", "cfg:2: enabled must be yes or no"},
      {"port zero", "[remote]\nport = 0\n", "port must be 1 to 65535"},
      {"port too big", "[remote]\nport = 65536\n", "port must be 1 to 65535"},
      {"port not a number", "[remote]\nport = 47010x\n", "port must be 1 to 65535"},
      {"keep-alive zero", "[remote]\nkeepalive-seconds = 0\n", "keepalive-seconds must be 1 to 3600"},
      {"listen on a name", "[remote]\nlisten-address = localhost\n", "listen-address must be an IP address"},
      {"machine name with a blank", "[remote]\nmachine-name = a b\n", "not a valid machine name"},
      {"setting twice", "[remote]\nport = 1\nport = 2\n", "cfg:3: 'port' is set twice"},
      {"remote twice", "[remote]\n[remote]\n", "cfg:2: [remote] appears twice"},
      {"unknown section", "[remotes]\n", "cfg:1: unknown section [remotes]"},
      {"account without fingerprint", "[account alice]\nlaunch = yes\n", "account alice has no certificate-sha256"},
      {"short fingerprint", "[account alice]\ncertificate-sha256 = 3f9a\n", "64 hexadecimal digits"},
      {"misspelt right", account + "lanch = yes\n", "unknown setting 'lanch' in [account alice]"},
      {"account name with slash", "[account a/b]\n", "'a/b' is not a valid account name"},
      {"account twice", account + account, "account alice appears twice"},
      {"shared certificate", account + "[account bob]\ncertificate-sha256 = " + kFp + "\n",
       "has the certificate of another account"},
  };
  for (const Row& row : rows) {
    // The second argument is the file name that the messages quote, hence the cfg in the expected
    // texts.
    auto parsed = ParseMachineConfig(row.text, "cfg");
    // ASSERT stops the whole test at an accepted row, because the lines below read an error that
    // would not exist. A wrong code or text is only recorded, so the remaining rows still run.
    ASSERT_FALSE(parsed.ok()) << row.name << ": accepted\n" << row.text;
    EXPECT_EQ(parsed.code(), E_INVALIDARG) << row.name;
    EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
        << row.name << ": expected '" << row.message << "', got '" << parsed.error().message << "'";
  }
}

TEST(MachineConfig, SaveWritesAPrivateFileAndAFileOthersCanChangeIsRefused) {
  TempHome home;
  MachineConfig config;
  config.enabled = true;
  // The initialisers follow the order of Account's fields: name, fingerprint, mayLaunch,
  // mayAccess. Swapping the two rights would still compile.
  config.accounts.push_back({"alice", *Fingerprint::Parse(kFp), true, true});
  ASSERT_TRUE(SaveMachineConfig(home.paths(), config).ok());
  const std::string file = home.paths().machineConfig();
  struct stat st {};
  ::stat(file.c_str(), &st);
  // st_mode also holds the file type, so a regular file reads 0100600 and the mask leaves 0600. If
  // stat() failed, the zeroed st would give 0 and fail the check.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadMachineConfig(home.paths());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_TRUE(loaded.value().enabled);
  ASSERT_EQ(loaded.value().accounts.size(), 1u);

  ::chmod(file.c_str(), 0666);
  // Mode 0666 has both write bits that a trusted file may not have (0666 & 022 = 022). The content
  // and the owner are unchanged since the successful load, so the mode alone causes the refusal.
  auto refused = LoadMachineConfig(home.paths());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), E_ACCESSDENIED);
  EXPECT_NE(refused.error().message.find("can be changed by other users"), std::string::npos)
      << refused.error().message;
}

// FromEnvironment() is called anew after each setenv(), because a RemotePaths keeps the directory
// it was built with and does not follow later changes.
TEST(MachineConfig, PathsFollowTheEnvironment) {
  TempHome home;
  EXPECT_EQ(RemotePaths::FromEnvironment().machineConfig(), home.path() + "/.config/vantoro/remote.conf");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(RemotePaths::FromEnvironment().machineConfig(), home.path() + "/.config/vantoro/remote.conf")
      << "a relative XDG_CONFIG_HOME is ignored";
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  // Nothing has to exist under /elsewhere, since these functions only join strings.
  EXPECT_EQ(RemotePaths::FromEnvironment().machineKey(), "/elsewhere/vantoro/remote/machine.key");
  EXPECT_EQ(RemotePaths::FromEnvironment().loginFile("Host1"), "/elsewhere/vantoro/remote/logins/host1.login");
}

}  // namespace
}  // namespace remote
