// Test support: a small network of hosts made of Linux namespaces, for tests that need machines
// with names, addresses and a cable of their own (root only).
//
// Each host is a holder process that is PID 1 of new process, mount, UTS and network namespaces:
// its host name is set, /proc is mounted anew for its process namespace, and its interface eth0
// is one end of a veth pair whose other end is a port of a bridge in a switch namespace of the
// same kind. Addresses come from 10.213.0.0/24 (host i has 10.213.0.(i + 1)); loopback is up in
// every host. Nothing of the machine's own network namespace is touched, and nothing is named
// under /var/run/netns.
//
// Programs run inside a host through the host_enter helper (tests/network/host_enter.cpp), which
// joins the holder's namespaces and starts the program as a child of its own, so that the pid a
// test sees is host_enter's and a signal sent to it reaches the program.
//
// Cleaning up cannot be forgotten: when a holder ends, the kernel kills every process of its
// process namespace, and the namespace's veth end, with its peer in the switch, goes with the
// network namespace. A holder ends when the network object goes, when the test process dies (its
// control pipe closes; the parent-death signal is SIGKILL), or when it is killed.
//
// Not thread-safe; one network per test. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nettest {

// What a helper program wrote and how it ended.
struct CommandResult {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // exit status, or 128 + signal
  std::string output;     // standard output and error together
};

// The path of the host_enter helper of this build.
std::string HostEnterProgram();

class VirtualNetwork {
 public:
  VirtualNetwork() = default;
  ~VirtualNetwork() { Stop(); }
  VirtualNetwork(const VirtualNetwork&) = delete;
  VirtualNetwork& operator=(const VirtualNetwork&) = delete;

  // Makes the switch and one host per name, joined and addressed. "" on success, else what could
  // not be done (no privilege for namespaces, no iproute2, no veth or bridge support); the
  // network is then stopped again.
  std::string Start(const std::vector<std::string>& hostNames);
  // Kills every holder and so every process of the hosts; waits (bounded) until none of the
  // network's namespaces is used by a process any more. Returns the processes still found in
  // them at the end (none when all went well).
  std::vector<pid_t> Stop();

  int HostCount() const { return static_cast<int>(hosts_.size()); }
  const std::string& Name(int host) const { return hosts_.at(host).name; }
  std::string Address(int host) const;
  // The holder of a host: the process whose namespaces host_enter joins.
  pid_t Holder(int host) const { return hosts_.at(host).pid; }
  // The file of a host's network namespace, for a thread of the test that joins it (setns).
  std::string NetworkNamespaceFile(int host) const;

  // Unplugs a host's cable at the switch (its port goes down), or plugs it in again: the host and
  // its processes stay, but no packet passes.
  std::string SetCable(int host, bool plugged);

 private:
  struct NamespaceSet {
    std::string name;
    pid_t pid = -1;
    int control = -1;  // closing it ends the holder
    ino_t network = 0;  // the namespaces' inodes, to find processes left in them
    ino_t processes = 0;
  };

  static std::string StartHolder(const std::string& hostName, NamespaceSet* holder);
  // Runs ip with args in the network namespace of holder; "" or its complaint.
  std::string Ip(const NamespaceSet& holder, const std::vector<std::string>& args);
  static void KillHolder(NamespaceSet* holder);

  NamespaceSet switch_;
  std::vector<NamespaceSet> hosts_;
};

// Runs program with args (at most timeoutMs, killed after), collecting its output.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs = 20000);

}  // namespace nettest
