// GetAll of a table far larger than one frame of the channel, from another process, against the
// real part server started by COM: the caller receives every row, the same array an in-process
// caller gets, and the server gives the memory of the call back afterwards. The server's memory is
// read from /proc; the bounds here are generous (the benchmark part_server_bench states the goals).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/automation/ole_variant.h"
#include "platform/automation/error_info.h"
#include "platform/com/com_ptr.h"
#include "server/large_table_test_support.h"

namespace {

constexpr int kRows = 1000000;

class LargeResultProcessTest : public activation::testing::ActivationProcessTest {
 protected:
  // The server over a table of `rows` rows, one object of it, and its process id.
  // `edit`, when given, changes the table's directory before the server starts.
  void Start(int rows, const std::function<void(const std::string& dir)>& edit = {}) {
    ASSERT_EQ(large_table::PreparePartServer(*this, rows, &fileBytes_), "");
    if (edit) edit(root() + "/parts");
    setenv("VANTORO_CALL_TIMEOUT_MS", "120000", 1);
    ASSERT_EQ(CoCreateInstance(CLSID_PartServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IPartServer, server_.put_void()),
              S_OK);
    pid_ = ServerPid();
    ASSERT_GT(pid_, 0);
    // A first small call, so that what the server holds for any call is counted before.
    OleVariant one;
    ASSERT_EQ(server_->GetPart(BStr(u"P1").get(), AllFields().Raw(), one.Put()), S_OK);
  }
  void TearDown() override {
    server_ = nullptr;
    // The server ends with its last object: bounded wait (5 s), then the fixture kills the rest.
    for (pid_t pid : ProcessesOf(BuildProgram("vantoro"))) WaitForExit(pid, 5000);
    ActivationProcessTest::TearDown();
  }

  pid_t ServerPid() {
    std::vector<pid_t> pids = ProcessesOf(BuildProgram("vantoro"));
    if (pids.size() != 1) return -1;
    Track(pids[0]);
    return pids[0];
  }

  static OleVariant AllFields() {
    OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
    for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
    return fields;
  }

  size_t fileBytes_ = 0;
  ComPtr<IPartServer> server_;
  pid_t pid_ = -1;
};

std::string RowText(const OleVariant& row) {
  std::string text;
  for (LONG k = row.LowBound(); k <= row.HighBound(); ++k) text += row.GetElement(k).AsString() + "|";
  return text;
}

std::string ExpectedRow(int i) {
  return large_table::PartNumber(i) + "|" + large_table::Description(i) + "|" + OleVariant(large_table::UnitPrice(i)).AsString() +
         "|" + std::to_string(large_table::OnHand(i)) + "|" + std::to_string(large_table::Reorder(i)) + "|";
}

TEST_F(LargeResultProcessTest, GetAllOfAMillionRowsArrivesWholeAndTheServerGivesItsMemoryBack) {
  Start(kRows);
  if (HasFatalFailure()) return;
  const pid_t pid = pid_;
  const large_table::Memory before = large_table::MemoryOf(pid);

  OleVariant rows;
  const OleVariant fields = AllFields();
  ASSERT_EQ(server_->GetAll(fields.Raw(), rows.Put()), S_OK) << "a reply far larger than one frame";
  ASSERT_EQ(rows.Raw().vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(rows.LowBound(), 0);
  ASSERT_EQ(rows.HighBound(), kRows - 1);
  for (int i : {0, 1, kRows / 2, kRows - 2, kRows - 1}) {
    const OleVariant row = rows.GetElement(i);
    EXPECT_EQ(row.LowBound(), 0) << i;
    EXPECT_EQ(RowText(row), ExpectedRow(i)) << "row " << i;
  }
  rows = OleVariant();

  const large_table::Memory after = large_table::MemoryOf(pid);
  const double fileMb = static_cast<double>(fileBytes_) / (1024.0 * 1024.0);
  EXPECT_LE(after.residentMb, before.residentMb * 1.25 + 16)
      << "resident before " << before.residentMb << " MB, after " << after.residentMb << " MB";
  // The rows are never all in memory as an array on the server's side.
  EXPECT_LE(after.peakMb - before.residentMb, fileMb)
      << "peak " << after.peakMb << " MB, before " << before.residentMb << " MB, table file " << fileMb << " MB";
  RecordProperty("resident_before_mb", std::to_string(before.residentMb));
  RecordProperty("resident_after_mb", std::to_string(after.residentMb));
  RecordProperty("peak_mb", std::to_string(after.peakMb));
  std::printf("server resident before %.1f MB, after %.1f MB, peak %.1f MB; table file %.1f MB\n", before.residentMb,
              after.residentMb, after.peakMb, fileMb);
}

}  // namespace

namespace {

// A result that fits in one frame: the server still builds no row array and keeps nothing of the
// call afterwards.
TEST_F(LargeResultProcessTest, AfterAGetAllThatFitsInOneFrameTheServerKeepsNothingOfIt) {
  constexpr int kOneFrameRows = 400000;
  Start(kOneFrameRows);
  if (HasFatalFailure()) return;
  const large_table::Memory before = large_table::MemoryOf(pid_);
  const OleVariant fields = AllFields();
  for (int round = 0; round < 2; ++round) {
    OleVariant rows;
    ASSERT_EQ(server_->GetAll(fields.Raw(), rows.Put()), S_OK);
    ASSERT_EQ(rows.HighBound(), kOneFrameRows - 1);
    EXPECT_EQ(RowText(rows.GetElement(kOneFrameRows - 1)), ExpectedRow(kOneFrameRows - 1));
  }
  const large_table::Memory after = large_table::MemoryOf(pid_);
  EXPECT_LE(after.residentMb, before.residentMb * 1.25 + 16)
      << "resident before " << before.residentMb << " MB, after " << after.residentMb << " MB";
  // A field array that is no array still fails at the first row, with the store's message.
  OleVariant failed;
  EXPECT_EQ(server_->GetAll(OleVariant(int32_t{3}).Raw(), failed.Put()), E_UNEXPECTED);
  EXPECT_TRUE(failed.IsEmpty());
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BStr description;
  info->GetDescription(description.put());
  EXPECT_EQ(std::u16string(BstrView(description.get())), u"Variant is not an array");
  std::printf("server resident before %.1f MB, after %.1f MB, peak %.1f MB\n", before.residentMb, after.residentMb,
              after.peakMb);
}

}  // namespace

namespace {

// Types, bounds and values of a variant, arrays nested.
std::string Describe(const OleVariant& v) {
  const VARIANT& raw = v.Raw();
  if (raw.vt & VT_ARRAY) {
    std::string text = "[" + std::to_string(v.LowBound()) + ".." + std::to_string(v.HighBound()) + ":";
    for (LONG k = v.LowBound(); k <= v.HighBound(); ++k) text += " " + Describe(v.GetElement(k));
    return text + "]";
  }
  if (raw.vt == VT_EMPTY) return "empty";
  if (raw.vt == VT_BSTR) return "bstr(" + std::to_string(SysStringLen(raw.bstrVal)) + ")'" + v.AsString() + "'";
  return std::to_string(raw.vt) + ":" + v.AsString();
}

OleVariant IntArray(LONG low, const std::vector<int32_t>& numbers, VARTYPE vt = VT_I4) {
  OleVariant fields = OleVariant::CreateArray(low, low + static_cast<LONG>(numbers.size()) - 1, vt);
  for (size_t i = 0; i < numbers.size(); ++i)
    fields.PutElement(low + static_cast<LONG>(i), vt == VT_VARIANT ? OleVariant(numbers[i]) : OleVariant(numbers[i]));
  return fields;
}

// The rows that another process receives are the array the store makes in process, for any
// field array: bounds, unknown and repeated field numbers, texts that are not ASCII or empty.
TEST_F(LargeResultProcessTest, RowsFromAnotherProcessAreTheStoresOwnForAnyFieldArray) {
  Start(3);
  if (HasFatalFailure()) return;
  {
    // Rows added through the store while the server runs (it reads them at its next walk).
    TPartDM local(root() + "/parts");
    local.AddPart(IntArray(0, {0, 1, 2, 3, 4}),
                  [] {
                    OleVariant values = OleVariant::CreateArray(0, 4, VT_VARIANT);
                    values.PutElement(0, OleVariant("Ü1"));
                    values.PutElement(1, OleVariant("Grüße, 5 € Stück"));
                    values.PutElement(2, OleVariant(2.5));
                    values.PutElement(3, OleVariant(int32_t{-4}));
                    values.PutElement(4, OleVariant(int32_t{0}));
                    return values;
                  }());
    local.AddPart(IntArray(0, {0}), [] {
      OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
      values.PutElement(0, OleVariant("EMPTY"));
      return values;
    }());
  }
  struct Row {
    const char* name;
    OleVariant fields;
  };
  const Row rows[] = {
      {"every field", IntArray(0, {0, 1, 2, 3, 4})},
      {"bounds 1 to 3, an unknown number", IntArray(1, {4, 7, 1})},
      {"repeated numbers", IntArray(0, {2, 2, 0})},
      {"no fields", OleVariant::CreateArray(0, -1, VT_I4)},
      {"variants holding the numbers", IntArray(-2, {0, 3}, VT_VARIANT)},
  };
  for (const Row& row : rows) {
    OleVariant remote;
    ASSERT_EQ(server_->GetAll(row.fields.Raw(), remote.Put()), S_OK) << row.name;
    TPartDM local(root() + "/parts");
    EXPECT_EQ(Describe(remote), Describe(local.GetAll(row.fields))) << row.name;
  }
}

}  // namespace

namespace {

// Records as other programs write them, appended to the table before the server opens it.
struct RawRecord {
  char flag;
  std::string partNumber, description, unitPrice, onHand, reorder;  // the stored bytes, padded here
};

std::string Field(const std::string& bytes, size_t width, char pad = ' ') {
  std::string out = bytes.substr(0, width);
  out.resize(width, pad);
  return out;
}

// Appends the records and makes the header's language-driver byte `languageDriver`.
void AppendRecords(const std::string& dir, uint8_t languageDriver, const std::vector<RawRecord>& records) {
  const std::string path = dir + "/Parts.dbf";
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 32u);
  ASSERT_EQ(static_cast<uint8_t>(bytes.back()), dbf::kEndOfFile);
  bytes.pop_back();
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 4, 4);
  for (const RawRecord& r : records) {
    bytes += r.flag;
    bytes += Field(r.partNumber, 12) + Field(r.description, 25) + Field(r.unitPrice, 19) + Field(r.onHand, 11) +
             Field(r.reorder, 11);
    ++count;
  }
  bytes += static_cast<char>(dbf::kEndOfFile);
  std::memcpy(bytes.data() + 4, &count, 4);
  bytes[29] = static_cast<char>(languageDriver);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rows whose stored bytes take every way of reading a column: each byte above ASCII (defined in
// the code page or not), NUL padding and a NUL inside text, leading blanks, blank values, a
// deleted row, numbers with decimals, signs, NULs, an exponent, and spellings that do not convert.
std::vector<RawRecord> AwkwardRecords() {
  std::vector<RawRecord> records;
  for (int first = 0x80; first < 0x100; first += 25) {
    std::string high;
    for (int b = first; b < first + 25 && b < 0x100; ++b) high += static_cast<char>(b);
    records.push_back({' ', "H" + std::to_string(first), high, "-12.3456", "-7", "0"});
  }
  records.push_back({' ', std::string("NUL\0\0\0", 6), std::string("A\0B\0\0", 5), std::string("\0\0 42.5", 7),
                     std::string("\0 3", 3), "3.5"});
  records.push_back({'*', "DELETED", "gone", "1", "1", "1"});
  records.push_back({' ', "  LEAD", "   blanks first", "", "", ""});
  records.push_back({' ', "", "", "123456789.1234", "2.5", "-0"});
  records.push_back({' ', "NUM", "spellings", "1e3", "+8", "  .5"});
  records.push_back({' ', "BAD", "numbers", "12abc", "x", "-"});
  records.push_back({' ', "TINY", "digits", "0.0001", "-2147483648", "2147483647"});
  records.push_back({' ', "LONG", "sixteen digits", "1234567890.123456", "99", "-99"});
  records.push_back({' ', std::string("\xC3\xA4\xE2\x82\xAC", 5), "\xC3\xBC\xFF\xC3", "0.1", "1", "1"});
  return records;
}

struct CodePageCase {
  const char* name;
  uint8_t languageDriver;
  const char* cpg;  // the text of Parts.cpg, or nullptr for none
};

class LargeResultCodePageTest : public LargeResultProcessTest, public ::testing::WithParamInterface<CodePageCase> {};

// The rows that another process receives from records written by other programs are those the
// store reads in process, byte for byte, in each kind of code page.
TEST_P(LargeResultCodePageTest, RowsOfRecordsOtherProgramsWroteAreTheStoresOwn) {
  const CodePageCase& cp = GetParam();
  Start(2, [&](const std::string& dir) {
    AppendRecords(dir, cp.languageDriver, AwkwardRecords());
    if (cp.cpg) std::ofstream(dir + "/Parts.cpg") << cp.cpg;
  });
  if (HasFatalFailure()) return;
  for (const OleVariant& fields : {IntArray(0, {0, 1, 2, 3, 4}), IntArray(3, {1, 9, 0, 0})}) {
    OleVariant remote;
    ASSERT_EQ(server_->GetAll(fields.Raw(), remote.Put()), S_OK);
    TPartDM local(root() + "/parts");
    const OleVariant own = local.GetAll(fields);
    ASSERT_EQ(remote.HighBound(), own.HighBound());
    EXPECT_EQ(own.HighBound() + 1, 2 + static_cast<LONG>(AwkwardRecords().size()) - 1) << "the deleted row is left out";
    for (LONG i = own.LowBound(); i <= own.HighBound(); ++i)
      EXPECT_EQ(Describe(remote.GetElement(i)), Describe(own.GetElement(i))) << "row " << i;
    // The texts themselves, unit for unit (Describe shows them as UTF-8).
    for (LONG i = own.LowBound(); i <= own.HighBound(); ++i) {
      const OleVariant a = remote.GetElement(i), b = own.GetElement(i);
      for (LONG k = b.LowBound(); k <= b.HighBound(); ++k) {
        const OleVariant x = a.GetElement(k), y = b.GetElement(k);
        if (y.Raw().vt != VT_BSTR) continue;
        ASSERT_EQ(x.Raw().vt, VT_BSTR);
        EXPECT_EQ(std::u16string(BstrView(x.Raw().bstrVal)), std::u16string(BstrView(y.Raw().bstrVal)))
            << "row " << i << " value " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CodePages, LargeResultCodePageTest,
                         ::testing::Values(CodePageCase{"Windows1252", 0x03, nullptr},
                                           CodePageCase{"Dos866", 0x65, nullptr},
                                           CodePageCase{"Windows1253", 0xCB, nullptr},
                                           CodePageCase{"Utf8FromCpg", 0x00, "UTF-8"}),
                         [](const ::testing::TestParamInfo<CodePageCase>& info) { return info.param.name; });

}  // namespace
