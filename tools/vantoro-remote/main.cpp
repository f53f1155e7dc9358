// vantoro-remote: manages remote access (remote_command.h, docs/remote.md).
#include <iostream>

#include "tools/vantoro-remote/remote_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return remote_tool::RunRemoteCommand(args, remote::RemotePaths::FromEnvironment(), std::cout, std::cerr);
}
