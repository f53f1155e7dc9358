// The set-up that every in-process test of the part server object shares: a fresh, empty parts
// table in a directory of the test's own, the store PartDM and its journal Movements over it, and
// the part server's class object made from the built type library (the build directory comes
// from VANTORO_BUILD_DIR).
//
// Ownership and threads: the fixture owns the table's directory, PartDM and one reference to the
// factory from SetUp to TearDown; TearDown removes them and expects no server object or lock to
// be left. Main thread only; one fixture at a time, as PartDM is the process's one store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/automation/type_lib.h"
#include "platform/com/com_ptr.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "server/store/DataModule.h"
#include "server/store/Movements.h"
#include "server/PartServerImpl.h"

namespace storetest {

class PartServerTestBase : public ::testing::Test {
 protected:
  // The table's directory is named from prefix, the process and the test.
  explicit PartServerTestBase(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + "-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    {
      TDatabase db;
      db.SetDatabaseName("PartDB");
      db.SetDriverName("STANDARD");
      db.SetParam("PATH", dir_.string());
      db.Open();
      TTable table;
      table.SetDatabase(&db);
      table.SetTableName("Parts.dbf");
      table.CreateTable(TPartDM::TableDefinition());
    }
    PartDM = new TPartDM(dir_.string());
    Movements = new TStockMovements(*PartDM);

    const char* build = std::getenv("VANTORO_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "VANTORO_BUILD_DIR names the build directory";
    ASSERT_EQ(LoadTypeLibFromPath(std::string(build) + "/contract/Vantoro.tlb", typeLib_.put()), S_OK);
    factory_ = CreatePartServerFactory(typeLib_.get());
    ASSERT_NE(factory_, nullptr);
  }

  // Called by a derived fixture after it has released its own servers.
  void TearDown() override {
    if (factory_) factory_->Release();
    factory_ = nullptr;
    delete Movements;
    Movements = nullptr;
    delete PartDM;
    PartDM = nullptr;
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(ComServerObjectCount(), 0) << "an object or lock was left behind";
  }

  std::filesystem::path dir_;
  ComPtr<ITypeLib> typeLib_;
  TAutoObjectFactory* factory_ = nullptr;

 private:
  std::string prefix_;
};

}  // namespace storetest
