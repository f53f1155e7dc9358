/*
 * Treats a directory of table files as a connection and tracks the tables that use it. Open sets
 * directory_ and connected_ only after its checks pass, so a failed attempt leaves the database
 * closed. Tables are listed through Attach and Detach, and Close and the destructor walk that
 * list.
 */
#include "platform/db/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/db/database_error.h"
#include "platform/db/table.h"

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TDatabase::~TDatabase() {
  Close();
  // Tables still attached after Close would otherwise point to a destroyed database.
  for (TTable* table : std::vector<TTable*>(tables_)) table->database_ = nullptr;
}

void TDatabase::SetParam(const std::string& name, std::string value) { params_[Upper(name)] = std::move(value); }

// An unset parameter and an empty one look the same to the caller; Open refuses both for PATH.
std::string TDatabase::Param(const std::string& name) const {
  auto it = params_.find(Upper(name));
  return it == params_.end() ? std::string() : it->second;
}

void TDatabase::Open() {
  if (connected_) return;
  const std::string prefix = "Cannot connect to database '" + databaseName_ + "': ";
  if (Upper(driverName_) != "STANDARD") throw EDatabaseError(prefix + "unknown driver '" + driverName_ + "'");
  std::string path = Param("PATH");
  if (path.empty()) throw EDatabaseError(prefix + "no PATH parameter");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that an earlier part of the path is not a directory.
    if (errno == ENOENT || errno == ENOTDIR) throw EDatabaseError(prefix + "directory '" + path + "' does not exist");
    throw EDatabaseError(prefix + "directory '" + path + "': " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw EDatabaseError(prefix + "'" + path + "' is not a directory");
  directory_ = path;
  connected_ = true;
}

void TDatabase::Close() {
  // Walks a copy, so a table that detaches itself while closing does not disturb the loop.
  for (TTable* table : std::vector<TTable*>(tables_)) table->Close();
  connected_ = false;
  directory_.clear();
}

void TDatabase::Attach(TTable* table) {
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) tables_.push_back(table);
}

void TDatabase::Detach(TTable* table) {
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}
