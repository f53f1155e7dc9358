#include "tools/vantoro-remote/remote_command.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "platform/remote/computer_name.h"
#include "platform/remote/identity.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/login_bundle.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/secret_file.h"
#include "platform/settings/command_line.h"

namespace remote_tool {

using namespace remote;

namespace {

// A command line split into positional words and --options (with "--name value" or
// "--name=value" for those that take a value).
struct CommandLine {
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  bool Has(const std::string& flag) const { return flags.count(flag) > 0; }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

struct CommandOptions {
  size_t words;  // positional words after the command
  std::set<std::string> flags;
  std::set<std::string> valued;
};

const std::map<std::string, CommandOptions>& Commands() {
  static const std::map<std::string, CommandOptions> commands = {
      {"init", {0, {}, {"--machine-name", "--address", "--port"}}},
      {"add-account", {1, {"--launch", "--access"}, {"--output"}}},
      {"remove-account", {1, {}, {}}},
      {"list", {0, {}, {}}},
      {"show-trust", {0, {}, {}}},
      {"enable", {0, {}, {}}},
      {"disable", {0, {}, {}}},
      {"configure",
       {0,
        {},
        {"--port", "--machine-name", "--address", "--listen-address", "--keepalive", "--handshake-timeout",
         "--max-pending-handshakes"}}},
      {"import-login", {1, {}, {"--name", "--address"}}},
      {"forget-login", {1, {}, {}}},
  };
  return commands;
}

bool ParseNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

std::string Rights(const Account& a) {
  if (a.mayLaunch && a.mayAccess) return "launch, access";
  if (a.mayLaunch) return "launch";
  if (a.mayAccess) return "access";
  return "none";
}

class Runner {
 public:
  Runner(const RemotePaths& paths, std::ostream& out, std::ostream& err) : paths_(paths), out_(out), err_(err) {}

  int Fail(const std::string& message) {
    err_ << "vantoro-remote: " << message << "\n";
    return kExitFailed;
  }
  int Fail(const Error& e) { return Fail(e.message); }

  int Run(const std::string& command, const CommandLine& line) {
    if (command == "init") return Init(line);
    if (command == "add-account") return AddAccount(line);
    if (command == "remove-account") return RemoveAccount(line.words[0]);
    if (command == "list") return List();
    if (command == "show-trust") return ShowTrust();
    if (command == "enable") return SetEnabled(true);
    if (command == "disable") return SetEnabled(false);
    if (command == "configure") return Configure(line);
    if (command == "import-login") return ImportLoginCommand(line);
    if (command == "forget-login") return ForgetLogin(line.words[0]);
    return kExitUsage;
  }

 private:
  bool HaveIdentity() const { return ::access(paths_.machineKey().c_str(), F_OK) == 0; }

  // Applies the setting options shared by init and configure; false with a message on bad input.
  bool ApplySettings(const CommandLine& line, MachineConfig* c, std::string* why) {
    auto bad = [why](std::string message) {
      *why = std::move(message);
      return false;
    };
    long n = 0;
    if (auto v = line.Value("--port")) {
      if (!ParseNumber(*v, 1, 65535, &n)) return bad("--port must be 1 to 65535");
      c->port = static_cast<uint16_t>(n);
    }
    if (auto v = line.Value("--machine-name")) {
      if (!v->empty() && !IsValidMachineName(*v)) return bad("'" + *v + "' is not a valid machine name");
      c->machineName = *v;
    }
    if (auto v = line.Value("--address")) {
      if (!v->empty() && !IsValidMachineName(*v)) return bad("'" + *v + "' is not a valid address");
      c->address = *v;
    }
    if (auto v = line.Value("--listen-address")) c->listenAddress = *v;
    if (auto v = line.Value("--keepalive")) {
      if (!ParseNumber(*v, 1, 3600, &n)) return bad("--keepalive must be 1 to 3600 seconds");
      c->keepAliveSeconds = static_cast<int>(n);
    }
    if (auto v = line.Value("--handshake-timeout")) {
      if (!ParseNumber(*v, 1, 300, &n)) return bad("--handshake-timeout must be 1 to 300 seconds");
      c->handshakeTimeoutSeconds = static_cast<int>(n);
    }
    if (auto v = line.Value("--max-pending-handshakes")) {
      if (!ParseNumber(*v, 1, 10000, &n)) return bad("--max-pending-handshakes must be 1 to 10000");
      c->maxPendingHandshakes = static_cast<int>(n);
    }
    // The file's own check decides what is valid; a round trip through it applies that check.
    auto checked = ParseMachineConfig(FormatMachineConfig(*c), "the new configuration");
    if (!checked) return bad(checked.error().message);
    return true;
  }

  int Init(const CommandLine& line) {
    if (HaveIdentity())
      return Fail("This machine already has an identity (" + paths_.machineKey() +
                  "); clients trust it, so it is never replaced");
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    std::string why;
    if (!ApplySettings(line, &config.value(), &why)) return Fail(why);
    auto name = config.value().machineName.empty() ? ThisComputerName(paths_) : Result<std::string>(config.value().machineName);
    if (!name) return Fail(name.error());
    auto identity = Identity::Generate("vantoro machine " + name.value());
    if (!identity) return Fail(identity.error());
    if (auto made = EnsureDirectory(paths_.vantoroDir()); !made) return Fail(made.error());
    if (auto made = EnsurePrivateDirectory(paths_.privateDir()); !made) return Fail(made.error());
    if (auto saved = identity.value().Save(paths_.machineKey(), paths_.machineCertificate(), Overwrite::kNever); !saved)
      return Fail(saved.error());
    if (auto saved = SaveMachineConfig(paths_, config.value()); !saved) return Fail(saved.error());
    out_ << "Created the identity of machine " << name.value() << ".\n"
         << "Certificate SHA-256: " << identity.value().fingerprint().ToDisplay() << "\n"
         << "Remote access is " << (config.value().enabled ? "on" : "off")
         << ". Next: vantoro-remote add-account NAME --launch --access, then vantoro-remote enable.\n";
    return kExitOk;
  }

  int AddAccount(const CommandLine& line) {
    const std::string& account = line.words[0];
    if (!IsValidAccountName(account))
      return Fail("'" + account + "' is not a valid account name (letters, digits, '.', '-', '_')");
    auto machine = Identity::Load(paths_.machineKey(), paths_.machineCertificate());
    if (!machine) {
      if (!HaveIdentity()) return Fail("This machine has no identity yet; run vantoro-remote init first");
      return Fail(machine.error());
    }
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    if (config.value().FindAccount(account)) return Fail("There is already an account '" + account + "'");
    auto name = ThisComputerName(paths_);
    if (!name) return Fail(name.error());
    auto identity = Identity::Generate("vantoro account " + account + "@" + name.value());
    if (!identity) return Fail(identity.error());

    LoginBundle bundle;
    bundle.account = account;
    bundle.machine = name.value();
    bundle.address = config.value().address.empty() ? name.value() : config.value().address;
    bundle.port = config.value().port;
    bundle.machineCertificate = machine.value().certificate();
    bundle.accountIdentity = identity.value();
    const std::string file = line.Value("--output").value_or(account + "@" + name.value() + ".login");
    // The bundle goes first: an account is admitted only once its login exists somewhere.
    if (auto written = WritePrivateFile(file, FormatLoginBundle(bundle).str(), Overwrite::kNever); !written)
      return Fail(written.error());
    Account a{account, identity.value().fingerprint(), line.Has("--launch"), line.Has("--access")};
    config.value().accounts.push_back(a);
    if (auto saved = SaveMachineConfig(paths_, config.value()); !saved) {
      // Without the account the bundle admits nobody; it goes, and whether that works changes nothing.
      (void)RemoveFile(file);
      return Fail(saved.error());
    }
    out_ << "Added account " << account << " (rights: " << Rights(a) << ").\n"
         << "Certificate SHA-256: " << a.fingerprint.ToDisplay() << "\n"
         << "Login bundle: " << file << " (mode 0600). It holds the account's private key: move it to the client\n"
         << "machine, run vantoro-remote import-login " << file << " there, and delete it.\n";
    if (!a.HasAnyRight()) out_ << "The account has no right yet, so this machine refuses its logins.\n";
    return kExitOk;
  }

  int RemoveAccount(const std::string& account) {
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    auto& accounts = config.value().accounts;
    const size_t before = accounts.size();
    std::erase_if(accounts, [&](const Account& a) { return a.name == account; });
    if (accounts.size() == before) return Fail("There is no account '" + account + "'");
    if (auto saved = SaveMachineConfig(paths_, config.value()); !saved) return Fail(saved.error());
    out_ << "Removed account " << account << "; new connections with its certificate are refused.\n";
    return kExitOk;
  }

  int List() {
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    const MachineConfig& c = config.value();
    auto name = ThisComputerName(paths_);
    out_ << "Remote access: " << (c.enabled ? "on" : "off") << "\n";
    out_ << "Machine name: " << (name ? name.value() : "(unknown)") << (c.machineName.empty() ? " (host name)" : "")
         << "\n";
    out_ << "Port: " << c.port << (c.listenAddress.empty() ? "" : " on " + c.listenAddress) << "\n";
    out_ << "Address for clients: " << (c.address.empty() ? (name ? name.value() : "") : c.address) << "\n";
    out_ << "Keep-alive: " << c.keepAliveSeconds << " s; handshake timeout: " << c.handshakeTimeoutSeconds
         << " s; pending handshakes at most: " << c.maxPendingHandshakes << "\n";
    if (HaveIdentity()) {
      auto identity = Identity::Load(paths_.machineKey(), paths_.machineCertificate());
      if (!identity) return Fail(identity.error());
      out_ << "Machine certificate SHA-256: " << identity.value().fingerprint().ToDisplay() << "\n";
    } else {
      out_ << "Machine certificate: none (vantoro-remote init makes one)\n";
    }
    out_ << "Accounts:\n";
    if (c.accounts.empty()) out_ << "  (none)\n";
    for (const Account& a : c.accounts)
      out_ << "  " << a.name << "  rights: " << Rights(a) << "  SHA-256 " << a.fingerprint.ToDisplay() << "\n";
    auto known = LoadKnownMachines(paths_);
    if (!known) return Fail(known.error());
    out_ << "Logins to other machines:\n";
    if (known.value().machines.empty()) out_ << "  (none)\n";
    for (const KnownMachine& m : known.value().machines)
      out_ << "  " << m.name << "  " << m.address << ":" << m.port << "  account " << m.account << "  SHA-256 "
           << m.fingerprint.ToDisplay() << "\n";
    return kExitOk;
  }

  int ShowTrust() {
    if (!HaveIdentity()) return Fail("This machine has no identity yet; run vantoro-remote init first");
    auto identity = Identity::Load(paths_.machineKey(), paths_.machineCertificate());
    if (!identity) return Fail(identity.error());
    auto name = ThisComputerName(paths_);
    out_ << "Machine: " << (name ? name.value() : "(unknown)") << "\n"
         << "SHA-256 fingerprint: " << identity.value().fingerprint().ToDisplay() << "\n"
         << "A client trusts this machine when the certificate it is shown has this fingerprint.\n"
         << identity.value().certificate().ToPem();
    return kExitOk;
  }

  int SetEnabled(bool on) {
    if (on && !HaveIdentity()) return Fail("This machine has no identity yet; run vantoro-remote init first");
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    config.value().enabled = on;
    if (auto saved = SaveMachineConfig(paths_, config.value()); !saved) return Fail(saved.error());
    out_ << "Remote access is " << (on ? "on" : "off") << " (port " << config.value().port << ").\n";
    return kExitOk;
  }

  int Configure(const CommandLine& line) {
    auto config = LoadMachineConfig(paths_);
    if (!config) return Fail(config.error());
    std::string why;
    if (!ApplySettings(line, &config.value(), &why)) return Fail(why);
    if (auto saved = SaveMachineConfig(paths_, config.value()); !saved) return Fail(saved.error());
    out_ << "Saved " << paths_.machineConfig() << ".\n";
    return kExitOk;
  }

  int ImportLoginCommand(const CommandLine& line) {
    auto bundle = ReadLoginBundle(line.words[0]);
    if (!bundle) return Fail(bundle.error());
    auto stored = ImportLogin(paths_, bundle.value(), line.Value("--name"), line.Value("--address"));
    if (!stored) return Fail(stored.error());
    const KnownMachine& m = stored.value();
    out_ << "Stored the login of account " << m.account << " for machine " << m.name << " (" << m.address << ":"
         << m.port << ").\n"
         << "Trusted machine certificate SHA-256: " << m.fingerprint.ToDisplay() << "\n"
         << "Compare it with what vantoro-remote show-trust prints on that machine, then delete " << line.words[0]
         << ".\n";
    return kExitOk;
  }

  int ForgetLogin(const std::string& machine) {
    if (auto forgotten = ForgetMachine(paths_, machine); !forgotten) return Fail(forgotten.error());
    out_ << "Removed the login for machine " << machine << ".\n";
    return kExitOk;
  }

  const RemotePaths& paths_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

std::string UsageText() {
  return "Usage: vantoro-remote COMMAND [OPTIONS]\n"
         "Manages remote access to this machine's COM servers and this user's logins to other machines.\n"
         "\n"
         "On the machine that others reach:\n"
         "  init [--machine-name NAME] [--address HOST] [--port N]\n"
         "                        create this machine's identity (key pair and certificate) and its\n"
         "                        configuration; remote access stays off until enable\n"
         "  add-account NAME [--launch] [--access] [--output FILE]\n"
         "                        create an account's key pair and certificate, admit it with the given\n"
         "                        rights (launch: create objects, starting servers; access: call them), and\n"
         "                        write its login bundle for the client machine (mode 0600; default FILE:\n"
         "                        NAME@MACHINE.login in the current directory)\n"
         "  remove-account NAME   refuse the account from the next connection on\n"
         "  list                  remote access, port, machine name, accounts and rights, logins\n"
         "  show-trust            the machine certificate's SHA-256 fingerprint and PEM text\n"
         "  enable | disable      turn remote access on or off\n"
         "  configure [--port N] [--machine-name NAME] [--address HOST] [--listen-address IP]\n"
         "            [--keepalive SECONDS] [--handshake-timeout SECONDS] [--max-pending-handshakes N]\n"
         "                        change settings (an empty name or address restores its default)\n"
         "\n"
         "On a client machine:\n"
         "  import-login BUNDLE [--name MACHINE] [--address HOST]\n"
         "                        store a login bundle for MACHINE (default: the name in the bundle),\n"
         "                        reached at HOST (default: the address in the bundle)\n"
         "  forget-login MACHINE  remove a stored login\n"
         "\n"
         "Files live below $XDG_CONFIG_HOME/vantoro (remote.conf, remote-machines.conf, remote/);\n"
         "docs/remote.md describes them. Exit status: 0 done, 1 failed, 2 wrong command line.\n"
         "--help prints this text, --version the version.\n";
}

int RunRemoteCommand(const std::vector<std::string>& args, const RemotePaths& paths, std::ostream& out,
                     std::ostream& err) {
  if (args.empty()) {
    err << UsageText();
    return kExitUsage;
  }
  if (args[0] == "help") {
    out << UsageText();
    return kExitOk;
  }
  settings::ToolCommandLine tool("vantoro-remote", UsageText());
  // Each command is a subcommand with its own options and words.
  struct Declared {
    CLI::App* app = nullptr;
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    std::map<std::string, CLI::Option*> options;
  };
  std::map<std::string, Declared> declared;
  for (const auto& [name, options] : Commands()) {
    Declared& d = declared[name];
    d.app = tool.app().add_subcommand(name);
    for (const std::string& flag : options.flags) d.options[flag] = d.app->add_flag(flag);
    for (const std::string& valued : options.valued) d.options[valued] = d.app->add_option(valued, d.values[valued]);
    d.app->add_option("words", d.words);
  }
  auto refuse = [&](const std::string& why) {
    err << "vantoro-remote: " << why << " (vantoro-remote --help)\n";
    return kExitUsage;
  };
  if (std::optional<std::string> problem = tool.ParseOnly(args, out)) return problem->empty() ? kExitOk : refuse(*problem);
  const std::vector<CLI::App*> chosen = tool.app().get_subcommands();
  if (chosen.empty()) {
    const std::vector<std::string> leftovers = tool.Leftovers();
    const std::string first = leftovers.empty() ? args[0] : leftovers.front();
    if (first.size() > 1 && first[0] == '-') return refuse("unknown option " + first);
    err << "vantoro-remote: unknown command '" << first << "' (vantoro-remote --help lists them)\n";
    return kExitUsage;
  }
  const std::string command = chosen.front()->get_name();
  Declared& d = declared[command];
  for (const std::string& word : d.app->remaining())
    if (word != "--") return refuse("unknown option " + word + " for " + command);
  CommandLine line;
  line.words = d.words;
  for (const auto& [name, option] : d.options) {
    if (option->count() == 0) continue;
    if (Commands().at(command).flags.count(name)) line.flags.insert(name);
    else line.values[name] = d.values[name];
  }
  const size_t wanted = Commands().at(command).words;
  if (line.words.size() != wanted)
    return refuse(command + (wanted == 0 ? " takes no argument" : " takes exactly one argument"));
  return Runner(paths, out, err).Run(command, line);
}

}  // namespace remote_tool
