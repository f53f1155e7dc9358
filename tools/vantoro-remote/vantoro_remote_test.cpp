// Runs vantoro-remote under homes of its own — one for the machine, one for a client machine — and
// checks its outputs and the files it writes; then logs in with what it wrote, on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/testing/remote_test_support.h"

namespace {

using activation::testing::IsolatedMachine;
using activation::testing::Outcome;
using remote::testing::SpinUntil;

// One simulated machine: a separate IsolatedMachine whose programs start in its HOME.
class Home {
 public:
  Home() { machine_.SetWorkingDirectory(machine_.home()); }
  const std::string& path() const { return machine_.home(); }
  remote::RemotePaths paths() const { return remote::RemotePaths::Under(machine_.ConfigHome()); }
  IsolatedMachine& machine() { return machine_; }

 private:
  IsolatedMachine machine_{IsolatedMachine::kSeparate};
};

// Everything the program printed in this test, to check that no key ever shows.
std::string g_allOutput;

// Runs vantoro-remote in home (also its working directory), killed after 60 s.
Outcome Tool(Home& home, std::vector<std::string> args) {
  args.insert(args.begin(), IsolatedMachine::BuildProgram("vantoro-remote"));
  Outcome o = home.machine().Run(args, 60000, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
  g_allOutput += o.out + o.err;
  return o;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fingerprint as the openssl command computes it, an implementation independent of ours.
std::string OpensslFingerprint(const std::string& certificate) {
  std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return out;
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The base64 body of a bundle's private key, which must never appear in any output.
std::string KeyBody(const std::string& bundle) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  size_t at = bundle.find(begin);
  if (at == std::string::npos) return "no key in bundle";
  return bundle.substr(at + begin.size(), 40);
}

TEST(VantoroRemote, HelpAndWrongCommandLines) {
  Home home;
  Outcome help = Tool(home, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "Usage: vantoro-remote COMMAND")) << help.out;
  for (const char* command : {"init", "add-account", "remove-account", "list", "show-trust", "enable", "disable",
                              "configure", "import-login", "forget-login"})
    EXPECT_TRUE(Contains(help.out, std::string(" ") + command + " ")) << command;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{}, "Usage: vantoro-remote"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"add-account"}, "add-account takes exactly one argument"},
      {{"add-account", "a", "b"}, "add-account takes exactly one argument"},
      {{"add-account", "a", "--admin"}, "unknown option --admin for add-account"},
      {{"init", "--port"}, "--port needs a value"},
      {{"list", "extra"}, "list takes no argument"},
      {{"--frob"}, "unknown option --frob"},
  };
  for (const Row& row : rows) {
    Outcome o = Tool(home, row.args);
    EXPECT_EQ(o.exitCode, 2) << row.message;
    EXPECT_TRUE(Contains(o.err, row.message)) << "expected '" << row.message << "' in: " << o.err;
  }
  Outcome version = Tool(home, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("vantoro-remote (Vantoro) ", 0), 0u) << version.out;
  // A command's own --help is the tool's.
  Outcome commandHelp = Tool(home, {"add-account", "--help"});
  EXPECT_EQ(commandHelp.exitCode, 0);
  EXPECT_EQ(commandHelp.out, help.out);
}

TEST(VantoroRemote, InitMakesAPrivateIdentityThatShowTrustPrints) {
  Home home;
  const auto paths = home.paths();
  Outcome init = Tool(home, {"init", "--machine-name", "Lab-Server", "--port", "47123"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_EQ(ModeOf(paths.privateDir()), 0700u);
  EXPECT_EQ(ModeOf(paths.machineKey()), 0600u);
  EXPECT_EQ(ModeOf(paths.machineCertificate()), 0600u);
  EXPECT_EQ(ModeOf(paths.machineConfig()), 0600u);
  const std::string conf = ReadFile(paths.machineConfig());
  EXPECT_TRUE(Contains(conf, "enabled = no")) << conf;
  EXPECT_TRUE(Contains(conf, "port = 47123")) << conf;
  EXPECT_TRUE(Contains(conf, "machine-name = Lab-Server")) << conf;

  Outcome trust = Tool(home, {"show-trust"});
  ASSERT_EQ(trust.exitCode, 0) << trust.err;
  const std::string fingerprint = OpensslFingerprint(paths.machineCertificate());
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  EXPECT_TRUE(Contains(trust.out, "SHA-256 fingerprint: " + fingerprint)) << trust.out;
  EXPECT_TRUE(Contains(trust.out, "Machine: Lab-Server")) << trust.out;
  EXPECT_TRUE(Contains(trust.out, ReadFile(paths.machineCertificate()))) << "the PEM text of the certificate";
  EXPECT_TRUE(Contains(init.out, fingerprint)) << init.out;

  const std::string key = ReadFile(paths.machineKey());
  Outcome again = Tool(home, {"init"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Contains(again.err, "already has an identity")) << again.err;
  EXPECT_EQ(ReadFile(paths.machineKey()), key) << "the identity is never replaced";
  EXPECT_FALSE(Contains(g_allOutput, "PRIVATE KEY"));
}

TEST(VantoroRemote, AccountsAreAddedListedAndRemoved) {
  Home home;
  const auto paths = home.paths();
  Outcome before = Tool(home, {"add-account", "alice"});
  EXPECT_EQ(before.exitCode, 1);
  EXPECT_TRUE(Contains(before.err, "run vantoro-remote init first")) << before.err;
  ASSERT_EQ(Tool(home, {"init", "--machine-name", "lab"}).exitCode, 0);

  Outcome add = Tool(home, {"add-account", "alice", "--launch", "--access"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  const std::string bundleFile = home.path() + "/alice@lab.login";
  EXPECT_EQ(ModeOf(bundleFile), 0600u);
  const std::string bundle = ReadFile(bundleFile);
  EXPECT_TRUE(Contains(bundle, "account = alice")) << bundle;
  EXPECT_TRUE(Contains(bundle, "machine = lab")) << bundle;
  EXPECT_TRUE(Contains(bundle, "-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(Contains(add.out, "rights: launch, access")) << add.out;
  EXPECT_TRUE(Contains(add.out, "alice@lab.login (mode 0600)")) << add.out;

  Outcome viewer = Tool(home, {"add-account", "viewer", "--access", "--output", "v.login"});
  ASSERT_EQ(viewer.exitCode, 0) << viewer.err;
  EXPECT_EQ(ModeOf(home.path() + "/v.login"), 0600u);
  Outcome idle = Tool(home, {"add-account", "idle"});
  ASSERT_EQ(idle.exitCode, 0) << idle.err;
  EXPECT_TRUE(Contains(idle.out, "has no right yet")) << idle.out;

  Outcome twice = Tool(home, {"add-account", "alice"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_TRUE(Contains(twice.err, "There is already an account 'alice'")) << twice.err;
  Outcome bad = Tool(home, {"add-account", "../evil"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(Contains(bad.err, "is not a valid account name")) << bad.err;

  Outcome list = Tool(home, {"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "Remote access: off")) << list.out;
  EXPECT_TRUE(Contains(list.out, "alice  rights: launch, access")) << list.out;
  EXPECT_TRUE(Contains(list.out, "viewer  rights: access")) << list.out;
  EXPECT_TRUE(Contains(list.out, "idle  rights: none")) << list.out;

  auto config = remote::LoadMachineConfig(paths);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_NE(config.value().FindAccount("alice"), nullptr);
  auto parsed = remote::ParseLoginBundle(bundle, "bundle");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(config.value().FindAccount("alice")->fingerprint, parsed.value().accountIdentity.fingerprint())
      << "the machine admits exactly the certificate of the bundle";
  EXPECT_FALSE(Contains(ReadFile(paths.machineConfig()), "PRIVATE")) << "the machine keeps no account key";

  ASSERT_EQ(Tool(home, {"remove-account", "alice"}).exitCode, 0);
  EXPECT_EQ(remote::LoadMachineConfig(paths).value().FindAccount("alice"), nullptr);
  Outcome gone = Tool(home, {"remove-account", "alice"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_TRUE(Contains(gone.err, "There is no account 'alice'")) << gone.err;

  EXPECT_FALSE(Contains(g_allOutput, KeyBody(bundle)));
  EXPECT_FALSE(Contains(g_allOutput, "PRIVATE KEY"));
}

TEST(VantoroRemote, EnableAndDisableNeedAnIdentity) {
  Home home;
  Outcome early = Tool(home, {"enable"});
  EXPECT_EQ(early.exitCode, 1);
  EXPECT_TRUE(Contains(early.err, "no identity yet")) << early.err;
  ASSERT_EQ(Tool(home, {"init"}).exitCode, 0);
  Outcome on = Tool(home, {"enable"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_TRUE(Contains(on.out, "Remote access is on (port 47010)")) << on.out;
  EXPECT_TRUE(remote::LoadMachineConfig(home.paths()).value().enabled);
  ASSERT_EQ(Tool(home, {"disable"}).exitCode, 0);
  EXPECT_FALSE(remote::LoadMachineConfig(home.paths()).value().enabled);
  Outcome bad = Tool(home, {"configure", "--keepalive", "0"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(Contains(bad.err, "--keepalive must be 1 to 3600 seconds")) << bad.err;
  ASSERT_EQ(Tool(home, {"configure", "--keepalive", "5", "--address", "lab.example.org"}).exitCode, 0);
  EXPECT_EQ(remote::LoadMachineConfig(home.paths()).value().keepAliveSeconds, 5);
  EXPECT_EQ(remote::LoadMachineConfig(home.paths()).value().address, "lab.example.org");
  // An empty address restores the default, in both spellings.
  for (std::vector<std::string> args : {std::vector<std::string>{"configure", "--address="},
                                        std::vector<std::string>{"configure", "--address", ""}}) {
    ASSERT_EQ(Tool(home, {"configure", "--address", "lab.example.org"}).exitCode, 0);
    ASSERT_EQ(Tool(home, args).exitCode, 0) << args[1];
    EXPECT_EQ(remote::LoadMachineConfig(home.paths()).value().address, "") << args[1];
  }
}

TEST(VantoroRemote, ImportLoginStoresAPrivateLoginAndRefusesAnOpenBundle) {
  Home machine, client;
  ASSERT_EQ(Tool(machine, {"init", "--machine-name", "lab"}).exitCode, 0);
  ASSERT_EQ(Tool(machine, {"add-account", "alice", "--launch", "--access", "--output", "a.login"}).exitCode, 0);
  const std::string bundle = client.path() + "/a.login";
  std::filesystem::copy_file(machine.path() + "/a.login", bundle);

  ::chmod(bundle.c_str(), 0644);
  Outcome open = Tool(client, {"import-login", "a.login"});
  EXPECT_EQ(open.exitCode, 1);
  EXPECT_TRUE(Contains(open.err, "can be read by other users (mode 0644)")) << open.err;
  EXPECT_FALSE(Contains(open.err, KeyBody(ReadFile(bundle))));

  ::chmod(bundle.c_str(), 0600);
  Outcome imported = Tool(client, {"import-login", "a.login", "--name", "Lab", "--address", "127.0.0.1"});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  const auto paths = client.paths();
  EXPECT_EQ(ModeOf(paths.loginFile("lab")), 0600u);
  EXPECT_EQ(ModeOf(paths.loginsDir()), 0700u);
  const std::string known = ReadFile(paths.knownMachines());
  EXPECT_TRUE(Contains(known, "[machine Lab]")) << known;
  EXPECT_TRUE(Contains(known, "address = 127.0.0.1")) << known;
  EXPECT_TRUE(Contains(known, "account = alice")) << known;
  const std::string fingerprint = OpensslFingerprint(machine.paths().machineCertificate());
  EXPECT_TRUE(Contains(imported.out, fingerprint)) << imported.out;
  Outcome list = Tool(client, {"list"});
  EXPECT_TRUE(Contains(list.out, "Lab  127.0.0.1:47010  account alice")) << list.out;

  ASSERT_EQ(Tool(client, {"forget-login", "LAB"}).exitCode, 0);
  EXPECT_NE(::access(paths.loginFile("lab").c_str(), F_OK), 0);
  EXPECT_FALSE(Contains(g_allOutput, KeyBody(ReadFile(bundle))));
}

// The whole road: the machine is set up with the command, the client imports the bundle, and a
// connection logs in; then the command's changes take effect for the next connection.
TEST(VantoroRemote, LoginWrittenByTheCommandOpensTheLinkUntilRemoved) {
  remote::testing::PrepareLinkTests();
  Home machine, client;
  const std::string port = std::to_string(FreePort());
  ASSERT_EQ(Tool(machine, {"init", "--machine-name", "lab", "--address", "127.0.0.1", "--port", port}).exitCode, 0);
  ASSERT_EQ(Tool(machine, {"configure", "--listen-address", "127.0.0.1"}).exitCode, 0);
  ASSERT_EQ(Tool(machine, {"add-account", "alice", "--launch", "--access", "--output", "a.login"}).exitCode, 0);
  auto off = remote::TlsListener::ForMachine(machine.paths(), nullptr);
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ(off.value(), nullptr) << "no listener while remote access is off";
  ASSERT_EQ(Tool(machine, {"enable"}).exitCode, 0);
  std::filesystem::copy_file(machine.path() + "/a.login", client.path() + "/a.login");
  ASSERT_EQ(Tool(client, {"import-login", "a.login"}).exitCode, 0);

  std::vector<remote::RemotePeer> peers;
  std::vector<std::unique_ptr<remote::TlsTransport>> accepted;
  auto listener = remote::TlsListener::ForMachine(
      machine.paths(), [&](std::unique_ptr<remote::TlsTransport> t, const remote::RemotePeer& peer) {
        peers.push_back(peer);
        t->Welcome();
        accepted.push_back(std::move(t));
      });
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  ASSERT_NE(listener.value(), nullptr);

  auto connect = [&](HRESULT* result, std::string* message) {
    auto login = remote::LoadMachineLogin(client.paths(), "LAB");
    ASSERT_TRUE(login.ok()) << login.error().message;
    bool done = false;
    std::unique_ptr<remote::TlsTransport> transport;
    auto connector = remote::TlsConnector::ToMachine(login.value(), "activation", {},
                                                     [&](Result<std::unique_ptr<remote::TlsTransport>> r) {
                                                       done = true;
                                                       *result = r.code();
                                                       if (!r) *message = r.error().message;
                                                     });
    ASSERT_TRUE(connector.ok()) << connector.error().message;
    ASSERT_TRUE(SpinUntil([&] { return done; }, 20000));
  };
  HRESULT result = E_UNEXPECTED;
  std::string message;
  connect(&result, &message);
  EXPECT_EQ(result, S_OK) << message;
  ASSERT_TRUE(SpinUntil([&] { return peers.size() == 1; }));
  EXPECT_EQ(peers[0].account, "alice");

  ASSERT_EQ(Tool(machine, {"remove-account", "alice"}).exitCode, 0);
  connect(&result, &message);
  EXPECT_EQ(result, E_ACCESSDENIED) << message;

  ASSERT_EQ(Tool(machine, {"disable"}).exitCode, 0);
  connect(&result, &message);
  EXPECT_EQ(result, RPC_S_SERVER_UNAVAILABLE_HR) << message;
  EXPECT_EQ(peers.size(), 1u);
  accepted.clear();
  listener.value().reset();
  remote::testing::SpinFor(1);
}

}  // namespace
