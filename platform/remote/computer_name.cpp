#include "platform/remote/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>

#include "platform/remote/machine_config.h"

namespace remote {

Result<std::string> ThisComputerName(const RemotePaths& paths) {
  auto config = LoadMachineConfig(paths);
  if (!config) return config.error();
  if (!config.value().machineName.empty()) return config.value().machineName;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return MakeError(E_FAIL, std::string("Cannot read the host name: ") + std::strerror(errno));
  if (name[0] == '\0') return MakeError(E_FAIL, "The host name is empty");
  return std::string(name);
}

bool SameComputerName(std::string_view a, std::string_view b) {
  const QString left = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
  const QString right = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size()));
  return left.compare(right, Qt::CaseInsensitive) == 0;
}

bool IsThisComputer(std::string_view name, const RemotePaths& paths) {
  if (name.empty()) return false;
  auto own = ThisComputerName(paths);
  return own.ok() && SameComputerName(name, own.value());
}

}  // namespace remote
