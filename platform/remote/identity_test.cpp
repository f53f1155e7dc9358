// Identities, certificates and fingerprints.
#include "platform/remote/identity.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::TempHome;
using testing::TestIdentity;

TEST(Fingerprint, ParseTable) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  } rows[] = {
      {"lower-case hex", hex, true},
      {"upper-case hex", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", true},
      {"colon form", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
       true},
      {"too short", hex.substr(0, 62), false},
      {"too long", hex + "00", false},
      {"not hex", "zz" + hex.substr(2), false},
      {"colons misplaced", "0:011:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
       false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    auto fp = Fingerprint::Parse(row.text);
    EXPECT_EQ(fp.has_value(), row.valid) << row.name << ": '" << row.text << "'";
    if (fp && row.valid) {
      EXPECT_EQ(fp->ToHex(), hex) << row.name;
    }
  }
  auto fp = Fingerprint::Parse(hex);
  ASSERT_TRUE(fp);
  EXPECT_EQ(Fingerprint::Parse(fp->ToDisplay()), fp) << "the display form reads back";
}

TEST(Identity, GeneratedCertificateIsSelfSignedForItsKey) {
  const Identity& id = TestIdentity("alice");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.certificate().CommonName(), "vantoro test alice");
  EXPECT_EQ(X509_check_private_key(id.certificate().get(), id.key()), 1);
  EXPECT_EQ(X509_verify(id.certificate().get(), id.key()), 1) << "signed by its own key";
  EXPECT_EQ(id.fingerprint(), FingerprintOf(id.certificate().get()));
  EXPECT_NE(TestIdentity("bob").fingerprint(), id.fingerprint());
}

TEST(Identity, PemRoundTripKeepsTheIdentity) {
  const Identity& id = TestIdentity("alice");
  auto back = Identity::FromPem(id.KeyPem().str(), id.certificate().ToPem(), "test");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value().fingerprint(), id.fingerprint());
  EXPECT_EQ(EVP_PKEY_eq(back.value().key(), id.key()), 1);
}

TEST(Identity, KeyOfAnotherCertificateIsRefused) {
  auto mixed = Identity::FromPem(TestIdentity("bob").KeyPem().str(), TestIdentity("alice").certificate().ToPem(), "mixed");
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().message.find("does not belong to the certificate"), std::string::npos)
      << mixed.error().message;
  auto garbage = Identity::FromPem("-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
                                   TestIdentity("alice").certificate().ToPem(), "garbage");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().message.find("cannot be read"), std::string::npos) << garbage.error().message;
}

TEST(Identity, SaveWritesPrivateFilesThatLoadBack) {
  TempHome home;
  const std::string key = home.path() + "/k.key", cert = home.path() + "/k.crt";
  ASSERT_TRUE(TestIdentity("machine").Save(key, cert, Overwrite::kNever).ok());
  struct stat st {};
  ::stat(key.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(cert.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = Identity::Load(key, cert);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().fingerprint(), TestIdentity("machine").fingerprint());
  EXPECT_FALSE(Identity::Load(home.path() + "/none.key", cert).ok());
}

}  // namespace
}  // namespace remote
