// The other process of the contract's process test: a stand-in part server over the real Vantoro
// library. Like rpc_test_peer it prints what the test needs, then "ready", and runs its apartment
// until standard input closes (or the process is killed).
//
//   rpc_contract_peer <tlb>   loads the Vantoro library from <tlb>, registers it for marshaling
//                             and exports a PartServerFake: "parts <ref>"
#include <QCoreApplication>
#include <cstdio>

#include "platform/automation/type_lib.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/testing/peer_main.h"
#include "tests/platform/rpc/part_server_fake.h"

using namespace rpc::testing;

namespace {
int Fail(const char* why) {
  std::fprintf(stderr, "rpc_contract_peer: %s\n", why);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return Fail("usage: rpc_contract_peer <tlb>");
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("CoInitializeEx failed");
  ComPtr<ITypeLib> library;
  if (FAILED(LoadTypeLibFromPath(argv[1], library.put()))) return Fail("cannot load the type library");
  CoRegisterMarshalTypeLib(library.get());
  ComPtr<IPartServer> parts = ComPtr<IPartServer>::Attach(new PartServerFake(library.get()));
  std::printf("parts %s\n", MarshalToText(parts.get(), IID_IPartServer).c_str());
  ServeUntilInputCloses(app);
  parts = nullptr;
  library = nullptr;
  CoUninitialize();
  return 0;
}
