// Test support of the clients' end-to-end tests and benchmark: a simulated machine (a separate
// activation::testing::IsolatedMachine, its own HOME and XDG directories) whose part server is
// registered with COM over a parts table of the test's own, and the client windows started there
// as processes of their own (client_driver), talked to one line at a time.
//
// Nothing runs until a client connects: the first Connect, or the first command that calls the
// server, has COM start the part server (and the activation service) on this machine. Everything
// the machine started, those two included, is killed when it goes. Not thread-safe; a test may
// have several.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"

namespace clientstest {

struct Part {
  std::string number;
  std::string description;
  double unitPrice;
  int32_t onHand;
  int32_t reorder;
};

// A-1, B-2 and C-3: what the tests start with.
std::vector<Part> ThreeParts();

class ClientMachine {
 public:
  ClientMachine();

  // Writes the parts table (in this order) and registers the part server ("vantoro /regserver");
  // "" on success, else what went wrong.
  std::string Prepare(const std::vector<Part>& parts);
  // The same with rows generated parts P0 .. P<rows-1> written straight into the table file (a
  // table too large to post part by part): description "Part number N", unit price N mod 1000
  // plus a quarter, on hand N mod 500, reorder level 10.
  std::string PrepareGenerated(int rows);

  activation::testing::IsolatedMachine& Machine() { return machine_; }
  // A client window in a process of its own, not connected yet.
  activation::testing::ClientProcess Admin() { return machine_.Converse({Driver(), "admin"}); }
  activation::testing::ClientProcess Stock() { return machine_.Converse({Driver(), "stock"}); }
  // The part server processes running on this machine.
  std::vector<pid_t> Servers() const { return machine_.ProcessesOf(Vantoro()); }
  // Runs the late-bound client automate with args on this machine.
  activation::testing::Outcome Automate(const std::vector<std::string>& args);

  static std::string Vantoro();
  static std::string Driver();

 private:
  std::string UseTable(const std::string& dir);

  activation::testing::IsolatedMachine machine_{activation::testing::IsolatedMachine::kSeparate};
};

}  // namespace clientstest
