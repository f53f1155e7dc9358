// The sample parts table that a first start gets (partdb create --sample, scripts/run.sh), read
// back through the store the part server serves the clients from: every description arrives
// whole, because each fits the table's 25-character description column. A longer one would be
// cut by the store without a word and the clients would show its first 25 characters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/testing/db_test_support.h"
#include "server/store/DataModule.h"

namespace {

TEST(SampleTable, EveryPartIsStoredAsTheSampleDescribesIt) {
  dbtest::TempDir home;
  std::string out;
  const std::string partdb = std::string(std::getenv("VANTORO_BUILD_DIR")) + "/bin/partdb";
  ASSERT_EQ(dbtest::RunProcess({partdb, "create", "--sample"}, home.path(), &out), 0) << out;
  ASSERT_FALSE(out.empty());
  const std::string table = out.substr(0, out.find('\n'));

  struct Part {
    const char* number;
    const char* description;
  } const expected[] = {
      {"BLT-M6-20", "Hex bolt M6 x 20, zinc"},   {"NUT-M6", "Hex nut M6, zinc"},
      {"WSH-M6", "Flat washer M6"},              {"BRG-6204", "Ball bearing 6204-2RS"},
      {"BLT-V-A42", "V-belt A42"},               {"GSK-110", "Pump gasket, 110 mm"},
      {"SPR-C-12", "Compression spring 12 mm"},  {"FUS-5A", "Cartridge fuse 5 A"},
      {"REL-24VDC", "Relay 24 V DC, DPDT"},      {"HOS-19-1M", "Coolant hose 19 mm, 1 m"},
      {"FLT-OIL-7", "Oil filter cartridge"},     {"SWT-LIM-1", "Roller lever limit switch"},
  };

  TPartDM dm(std::filesystem::path(table).parent_path().string());
  OleVariant fields = OleVariant::CreateArray(0, 1, VT_I4);
  fields.PutElement(0, OleVariant(int32_t{0}));
  fields.PutElement(1, OleVariant(int32_t{1}));
  const OleVariant rows = dm.GetAll(fields);
  ASSERT_EQ(rows.HighBound() - rows.LowBound() + 1, static_cast<LONG>(std::size(expected)));
  for (LONG k = 0; k < static_cast<LONG>(std::size(expected)); ++k) {
    const OleVariant row = rows.GetElement(rows.LowBound() + k);
    EXPECT_EQ(row.GetElement(0).AsString(), expected[k].number);
    EXPECT_EQ(row.GetElement(1).AsString(), expected[k].description) << expected[k].number;
  }
}

}  // namespace
