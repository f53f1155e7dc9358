// Login bundles and the client's known machines.
#include "platform/remote/known_machines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::TempHome;
using testing::TestIdentity;

LoginBundle AliceOnHost1() {
  LoginBundle b;
  b.account = "alice";
  b.machine = "host1";
  b.address = "host1.example.org";
  b.port = 47010;
  b.machineCertificate = TestIdentity("machine").certificate();
  b.accountIdentity = TestIdentity("alice");
  return b;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(LoginBundle, RoundTrip) {
  SecretText text = FormatLoginBundle(AliceOnHost1());
  auto parsed = ParseLoginBundle(text.str(), "b.login");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const LoginBundle& b = parsed.value();
  EXPECT_EQ(b.account, "alice");
  EXPECT_EQ(b.machine, "host1");
  EXPECT_EQ(b.address, "host1.example.org");
  EXPECT_EQ(b.port, 47010);
  EXPECT_EQ(b.machineCertificate.fingerprint(), TestIdentity("machine").fingerprint());
  EXPECT_EQ(b.accountIdentity.fingerprint(), TestIdentity("alice").fingerprint());
}

TEST(LoginBundle, DamagedBundlesTable) {
  const std::string good = FormatLoginBundle(AliceOnHost1()).str();
  const std::string machinePem = TestIdentity("machine").certificate().ToPem();
  const std::string otherPem = TestIdentity("other-machine").certificate().ToPem();
  const std::string alicePem = TestIdentity("alice").certificate().ToPem();
  const std::string bobKey = TestIdentity("bob").KeyPem().str();
  const std::string aliceKey = TestIdentity("alice").KeyPem().str();
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  } rows[] = {
      {"not a bundle", "hello\n", "is not a login bundle"},
      {"other format", Replace(good, "vantoro-login-1", "vantoro-login-2"), "not a login bundle of format"},
      {"port missing", Replace(good, "port = 47010\n", ""), "account, machine, address and port must all be given"},
      {"bad port", Replace(good, "port = 47010", "port = 99999"), "port must be 1 to 65535"},
      {"bad account", Replace(good, "account = alice", "account = ../x"), "the account name is not valid"},
      {"machine certificate swapped", Replace(good, machinePem, otherPem),
       "does not match machine-certificate-sha256"},
      {"key of another account", Replace(good, aliceKey, bobKey), "does not belong to the certificate"},
      {"key missing", Replace(good, aliceKey, ""), "expected the machine certificate, the account certificate"},
      {"blocks in the wrong order", Replace(Replace(good, machinePem, "@@"), alicePem, machinePem), "expected"},
      {"unknown setting", Replace(good, "port =", "colour = red\nport ="), "b.login:8: unknown setting 'colour'"},
      // The settings' own line, also for a line the reader refuses.
      {"not a setting", Replace(good, "port = 47010", "port 47010"), "b.login:8: expected 'name = value'"},
      {"a section in the head", Replace(good, "port =", "[extra]\nport ="), "b.login:8: unexpected section"},
  };
  for (const Row& row : rows) {
    auto parsed = ParseLoginBundle(row.text, "b.login");
    ASSERT_FALSE(parsed.ok()) << row.name << ": accepted";
    EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
        << row.name << ": expected '" << row.message << "', got '" << parsed.error().message << "'";
    EXPECT_EQ(parsed.error().message.find("PRIVATE KEY"), std::string::npos) << row.name;
  }
}

TEST(KnownMachines, ImportedLoginLoadsByAnyLetterCase) {
  TempHome home;
  auto imported = ImportLogin(home.paths(), AliceOnHost1(), std::nullopt, std::nullopt);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported.value().name, "host1");
  EXPECT_EQ(imported.value().address, "host1.example.org");

  auto login = LoadMachineLogin(home.paths(), "HOST1");
  ASSERT_TRUE(login.ok()) << login.error().message;
  EXPECT_EQ(login.value().machine.port, 47010);
  EXPECT_EQ(login.value().machine.account, "alice");
  EXPECT_EQ(login.value().machineCertificate.fingerprint(), TestIdentity("machine").fingerprint());
  EXPECT_EQ(login.value().account.fingerprint(), TestIdentity("alice").fingerprint());

  struct stat st {};
  ::stat(home.paths().loginFile("host1").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(home.paths().loginsDir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KnownMachines, ImportUnderAnotherNameAndAddressReplacesTheEarlierOne) {
  TempHome home;
  ASSERT_TRUE(ImportLogin(home.paths(), AliceOnHost1(), std::string("Lab"), std::string("10.0.0.5")).ok());
  ASSERT_TRUE(ImportLogin(home.paths(), AliceOnHost1(), std::string("lab"), std::string("10.0.0.6")).ok());
  auto known = LoadKnownMachines(home.paths());
  ASSERT_TRUE(known.ok()) << known.error().message;
  ASSERT_EQ(known.value().machines.size(), 1u);
  EXPECT_EQ(known.value().machines[0].address, "10.0.0.6");
  EXPECT_EQ(LoadMachineLogin(home.paths(), "LAB").value().machine.address, "10.0.0.6");
}

TEST(KnownMachines, MachineWithoutLoginIsAccessDenied) {
  TempHome home;
  auto none = LoadMachineLogin(home.paths(), "host9");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.code(), E_ACCESSDENIED);
  EXPECT_NE(none.error().message.find("There is no login for machine 'host9'"), std::string::npos);
}

TEST(KnownMachines, LoginThatDisagreesWithItsEntryIsRefused) {
  TempHome home;
  ASSERT_TRUE(ImportLogin(home.paths(), AliceOnHost1(), std::nullopt, std::nullopt).ok());
  // Somebody edits the pin in the known-machines file.
  auto known = LoadKnownMachines(home.paths()).value();
  known.machines[0].fingerprint = TestIdentity("other-machine").fingerprint();
  ASSERT_TRUE(SaveKnownMachines(home.paths(), known).ok());
  auto login = LoadMachineLogin(home.paths(), "host1");
  ASSERT_FALSE(login.ok());
  EXPECT_NE(login.error().message.find("does not match the entry"), std::string::npos) << login.error().message;
}

TEST(KnownMachines, ForgetRemovesEntryAndLogin) {
  TempHome home;
  ASSERT_TRUE(ImportLogin(home.paths(), AliceOnHost1(), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(ForgetMachine(home.paths(), "Host1").ok());
  EXPECT_TRUE(LoadKnownMachines(home.paths()).value().machines.empty());
  EXPECT_NE(::access(home.paths().loginFile("host1").c_str(), F_OK), 0);
  EXPECT_EQ(ForgetMachine(home.paths(), "host1").code(), E_INVALIDARG);
}

TEST(KnownMachines, BadFilesTable) {
  const std::string fp = std::string(64, 'a');
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  } rows[] = {
      {"wrong section", "[remote]\n", "unknown section [remote]"},
      {"no pin", "[machine h]\naccount = alice\n", "needs certificate-sha256 and account"},
      {"no account", "[machine h]\ncertificate-sha256 = " + fp + "\n", "needs certificate-sha256 and account"},
      {"bad address", "[machine h]\naddress = a b\n", "address is not a valid host name"},
      {"machine twice", "[machine h]\ncertificate-sha256 = " + fp + "\naccount = a\n[machine H]\n",
       "machine H appears twice"},
      {"unknown setting", "[machine h]\nkey = x\n", "unknown setting 'key'"},
  };
  for (const Row& row : rows) {
    auto parsed = ParseKnownMachines(row.text, "m.conf");
    ASSERT_FALSE(parsed.ok()) << row.name << ": accepted";
    EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
        << row.name << ": expected '" << row.message << "', got '" << parsed.error().message << "'";
  }
  auto defaults = ParseKnownMachines("[machine h]\ncertificate-sha256 = " + fp + "\naccount = alice\n", "m.conf");
  ASSERT_TRUE(defaults.ok()) << defaults.error().message;
  EXPECT_EQ(defaults.value().machines[0].address, "h") << "the address defaults to the name";
  EXPECT_EQ(defaults.value().machines[0].port, 47010);
}

}  // namespace
}  // namespace remote
