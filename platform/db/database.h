// TDatabase: a database connection defined by the program itself: a name (such as "PartDB"), the
// driver "STANDARD" for local table files, and the parameter PATH, the directory that holds the
// tables. Connecting checks the driver and that the directory exists.
//
// Threads and lifetime: owned by its creator, used on one thread. Tables that name it are closed
// when it closes or is destroyed, and forget it then.
#pragma once

#include <map>
#include <string>
#include <vector>

class TTable;

class TDatabase {
 public:
  TDatabase() = default;
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;
  ~TDatabase();

  void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDriverName(std::string name) { driverName_ = std::move(name); }
  const std::string& DriverName() const { return driverName_; }
  // Parameters by name, without regard to letter case ("PATH").
  void SetParam(const std::string& name, std::string value);
  std::string Param(const std::string& name) const;

  // Raises EDatabaseError for an unknown driver, a missing PATH, or a directory that does not
  // exist; the message names the database and the directory.
  void Open();
  void Close();
  bool Connected() const { return connected_; }
  // The table directory; valid while connected.
  const std::string& Directory() const { return directory_; }

 private:
  friend class TTable;
  void Attach(TTable* table);
  void Detach(TTable* table);

  std::string databaseName_;
  std::string driverName_ = "STANDARD";
  std::map<std::string, std::string> params_;  // keys in upper case
  bool connected_ = false;
  std::string directory_;
  std::vector<TTable*> tables_;
};
