/*
 * Chooses one path per user, then creates or checks the directory on each call, so the path is
 * given out only after it has passed.
 */
#include "platform/rpc/socket_directory.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/settings/xdg.h"

namespace rpc {

namespace {

Result<void> EnsurePrivateDir(const std::string& path) {
  // EEXIST goes on to the checks below, so a directory kept from an earlier run is accepted.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return MakeError(E_ACCESSDENIED, "cannot create " + path + ": " + std::strerror(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link here fails the directory test.
  if (::lstat(path.c_str(), &st) != 0) return MakeError(E_ACCESSDENIED, "cannot inspect " + path);
  if (!S_ISDIR(st.st_mode)) return MakeError(E_ACCESSDENIED, path + " is not a directory");
  if (st.st_uid != ::geteuid()) return MakeError(E_ACCESSDENIED, path + " belongs to another user");
  // 077 masks the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return MakeError(E_ACCESSDENIED, path + " may be opened by other users");
  return {};
}

}  // namespace

Result<std::string> PrivateSocketDirectory() {
  std::optional<std::string> runtime = settings::RuntimeDirectory();
  const std::string dir = runtime ? *runtime + "/vantoro" : "/tmp/vantoro-" + std::to_string(::geteuid());
  TRY(EnsurePrivateDir(dir));
  return dir;
}

}  // namespace rpc
