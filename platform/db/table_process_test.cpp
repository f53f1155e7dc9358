// Tests that need other processes: a writer killed at random moments and between the two writes
// of a post, the system calls of lookups and posts, two writers at once, and the independent
// readers and writers of the file format (Python dbf and dbfread, GDAL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/db/database.h"
#include "platform/db/database_error.h"
#include "platform/db/table.h"
#include "platform/db/testing/db_test_support.h"

namespace {

using dbtest::ExpectSoundFile;
using dbtest::PartsDefs;
using dbtest::RunProcess;
using dbtest::TempDir;
using dbtest::WriteBytes;

const char* kPython = "/usr/bin/python3";
const char* kStrace = "/usr/bin/strace";
const char* kProbe = DB_TABLE_PROBE;  // testing/table_probe.cpp

struct Parts {
  TDatabase db;
  TTable table;
  explicit Parts(const std::string& dir) {
    db.SetDatabaseName("PartDB");
    db.SetParam("PATH", dir);
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
  }
  void Add(const std::string& partNo, const std::string& desc, double price, int onHand, int reorder) {
    table.Append();
    table.FieldByName("PARTNO").SetAsString(partNo);
    table.FieldByName("DESC").SetAsString(desc);
    table.FieldByName("UNITPRICE").SetAsFloat(price);
    table.FieldByName("ONHAND").SetAsInteger(onHand);
    table.FieldByName("REORDER").SetAsInteger(reorder);
    table.Post();
  }
  std::map<std::string, int> OnHandByPart() {
    std::map<std::string, int> out;
    for (table.First(); !table.Eof(); table.Next())
      out[table.FieldByName("PARTNO").AsString()] = table.FieldByName("ONHAND").AsInteger();
    return out;
  }
};

// dbfread's view of a table: one line per visible row, "PARTNO|DESC|UNITPRICE|ONHAND|REORDER".
std::string ReadWithDbfread(const TempDir& home, const std::string& path, int* status = nullptr) {
  std::string out;
  int rc = RunProcess({kPython, "-c",
                       "import sys, dbfread\n"
                       "t = dbfread.DBF(sys.argv[1], encoding='cp1252')\n"
                       "for r in t: print('|'.join(repr(v) if isinstance(v, float) else str(v) for v in r.values()))\n",
                       path},
                      home.path(), &out);
  if (status) *status = rc;
  return out;
}

// ---- crash safety

void WriterLoop(const std::string& dir, int round, int ackFd) {
  Parts p(dir);
  p.table.Open();
  // Every third post raises the stock of the round's first row by one, so the last acknowledged
  // value of it must survive too.
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 2) {
      if (!p.table.Locate("PARTNO", "R" + std::to_string(round) + "-0")) _exit(3);
      p.table.Edit();
      p.table.FieldByName("ONHAND").SetAsInteger(p.table.FieldByName("ONHAND").AsInteger() + 1);
      p.table.Post();
      int32_t ack[2] = {-1, p.table.FieldByName("ONHAND").AsInteger()};
      if (write(ackFd, ack, sizeof ack) != sizeof ack) _exit(4);
    } else {
      p.Add("R" + std::to_string(round) + "-" + std::to_string(i), "crash round", 1.25, 0, 0);
      int32_t ack[2] = {i, 0};
      if (write(ackFd, ack, sizeof ack) != sizeof ack) _exit(4);
    }
  }
  _exit(0);
}

TEST(TableProcess, KilledWriterLeavesEveryAcknowledgedRow) {
  TempDir dir;
  {
    Parts p(dir.path());
    p.table.CreateTable(PartsDefs());
  }
  std::mt19937 rng(4711);
  const int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      try {
        WriterLoop(dir.path(), round, fds[1]);
      } catch (...) {
        _exit(2);
      }
    }
    close(fds[1]);
    // Wait for a random number of acknowledgements, then a random pause, then kill.
    const int acksBeforeKill = 1 + static_cast<int>(rng() % 30);
    std::set<int> rows;
    int lastStock = 0;
    auto take = [&](const int32_t ack[2]) {
      if (ack[0] >= 0)
        rows.insert(ack[0]);
      else
        lastStock = ack[1];
    };
    int32_t ack[2];
    for (int n = 0; n < acksBeforeKill && read(fds[0], ack, sizeof ack) == sizeof ack; ++n) take(ack);
    usleep(static_cast<useconds_t>(rng() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], ack, sizeof ack) == sizeof ack) take(ack);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself with status " << status;

    Parts p(dir.path());
    ASSERT_NO_THROW(p.table.Open()) << "round " << round;
    auto stock = p.OnHandByPart();
    for (int i : rows)
      EXPECT_TRUE(stock.count("R" + std::to_string(round) + "-" + std::to_string(i)))
          << "round " << round << ": acknowledged row " << i << " is missing";
    if (!rows.empty()) {
      const int stored = stock["R" + std::to_string(round) + "-0"];
      EXPECT_TRUE(stored == lastStock || stored == lastStock + 1)
          << "round " << round << ": acknowledged stock " << lastStock << ", stored " << stored;
    }
    int readerStatus = -1;
    std::string listing = ReadWithDbfread(dir, p.table.FilePath(), &readerStatus);
    EXPECT_EQ(readerStatus, 0) << "round " << round << ": dbfread rejected the file";
    EXPECT_EQ(static_cast<int>(std::count(listing.begin(), listing.end(), '\n')), p.table.RecordCount())
        << "round " << round;
  }
}

// The probe's table: P0, P1 and P2 with their number as the stock, counted and sound.
void WriteProbeTable(const TempDir& dir) {
  dbtest::RawTable raw;
  raw.columns = dbtest::PartsColumns();
  for (const char* partNo : {"P0", "P1", "P2"})
    raw.records.push_back(dbtest::PartsRecord(partNo, "", "1", std::string(1, partNo[1]), "0"));
  WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
}

// "PARTNO=ONHAND" of every row dbfread lists.
std::map<std::string, int> StockByDbfread(const TempDir& dir) {
  std::map<std::string, int> out;
  int status = -1;
  std::istringstream lines(ReadWithDbfread(dir, dir.File("Parts.dbf"), &status));
  EXPECT_EQ(status, 0) << "dbfread rejected the file";
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '|');) cells.push_back(cell);
    if (cells.size() == 5) out[cells[0]] = std::stoi(cells[3]);
  }
  return out;
}

// The part numbers GDAL lists, which trusts the header's count.
std::set<std::string> PartNumbersByOgrinfo(const TempDir& dir) {
  std::string info;
  EXPECT_EQ(RunProcess({"/usr/bin/ogrinfo", "-al", "-q", dir.File("Parts.dbf")}, dir.path(), &info), 0);
  std::set<std::string> out;
  const std::string marker = "PARTNO (String) = ";
  for (size_t at = info.find(marker); at != std::string::npos; at = info.find(marker, at + 1))
    out.insert(info.substr(at + marker.size(), info.find('\n', at) - at - marker.size()));
  return out;
}

// A post writes two places and flushes once. An append writes the record, then the header, then
// flushes both with fdatasync; a change or deletion writes the header, then the record with
// pwritev2 and RWF_DSYNC.
// Killed at either write, or not at all, the writer leaves a table that every reader sees alike
// once it is opened for writing again: a table that was open all along, a fresh one, dbfread
// and GDAL. The row is either as before the post or as after it.
TEST(TableProcess, AWriterKilledBetweenTheTwoWritesOfAPostLeavesEveryReaderTheSameRows) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is needed to kill the writer at a system call";
  const std::map<std::string, int> before = {{"P0", 0}, {"P1", 1}, {"P2", 2}};
  struct Case {
    const char* action;
    const char* killAt;  // the system call the writer is killed at; "": not killed
    std::map<std::string, int> expected;
  };
  const std::map<std::string, int> appended = {{"P0", 0}, {"P1", 1}, {"P2", 2}, {"P9", 9}};
  const std::map<std::string, int> changed = {{"P0", 0}, {"P1", 77}, {"P2", 2}};
  const std::map<std::string, int> deleted = {{"P0", 0}, {"P2", 2}};
  const Case cases[] = {
      {"append", "pwrite64", before},            // before the record
      {"append", "pwrite64:2", appended},        // after the record, before the header counts it: the recount adds it
      {"append", "fdatasync", appended},         // both written, before the flush
      {"append", "", appended},
      {"change", "pwrite64", before},  // before the header
      {"change", "pwritev2", before},  // after the header, before the record
      {"change", "", changed},
      {"delete", "pwrite64", before},
      {"delete", "pwritev2", before},
      {"delete", "", deleted},
  };
  for (const Case& c : cases) {
    const bool kill = *c.killAt != '\0';
    const std::string name = std::string(c.action) + (kill ? std::string(" killed at ") + c.killAt : " not killed");
    TempDir dir;
    WriteProbeTable(dir);
    Parts openAllAlong(dir.path());
    openAllAlong.table.Open();
    ASSERT_EQ(openAllAlong.OnHandByPart(), before) << name;
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64,pwritev2,fdatasync"};
    if (kill) {
      // "call:n" kills at the n-th such call of the post.
      const std::string at = c.killAt;
      const size_t colon = at.find(':');
      argv.push_back("-e");
      argv.push_back("inject=" + at.substr(0, colon) + ":signal=KILL:when=" +
                     (colon == std::string::npos ? std::string("1") : at.substr(colon + 1)));
    }
    for (std::string a : {std::string(kProbe), dir.path(), std::string("post"), std::string(c.action)})
      argv.push_back(a);
    std::string out;
    const int rc = RunProcess(argv, dir.path(), &out);
    EXPECT_EQ(rc, kill ? 128 + SIGKILL : 0) << name << "\n" << out;

    Parts reopened(dir.path());
    testing::internal::CaptureStderr();
    reopened.table.Open();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reopened.OnHandByPart(), c.expected) << name;
    // The table open all along learns of it through a lookup, which looks at the header only.
    EXPECT_EQ(openAllAlong.table.RecordCount(), static_cast<int>(c.expected.size())) << name;
    const bool hasP1 = c.expected.count("P1") > 0;
    ASSERT_EQ(openAllAlong.table.Locate("PARTNO", "P1"), hasP1) << name;
    if (hasP1) {
      EXPECT_EQ(openAllAlong.table.FieldByName("ONHAND").AsInteger(), c.expected.at("P1")) << name;
    }
    EXPECT_EQ(openAllAlong.table.Locate("PARTNO", "P9"), c.expected.count("P9") > 0) << name;
    EXPECT_EQ(StockByDbfread(dir), c.expected) << name;
    std::set<std::string> partNumbers;
    for (const auto& [partNo, onHand] : c.expected) partNumbers.insert(partNo);
    EXPECT_EQ(PartNumbersByOgrinfo(dir), partNumbers) << name;
  }
}

// The system calls of a process doing n lookups and then n posts, by name, for each phase.
struct PhaseCalls {
  std::map<std::string, int> lookups, posts;
};
PhaseCalls TraceProbeCalls(const TempDir& dir, int n) {
  const std::string trace = dir.File("trace.txt");
  std::string out;
  EXPECT_EQ(RunProcess({kStrace, "-qq", "-o", trace, "-e",
                        "trace=getppid,read,pread64,write,pwrite64,pwritev,pwritev2,lseek,fstat,newfstatat,statx,fsync,"
                        "fdatasync,sync_file_range,fcntl,flock,mmap,munmap,ftruncate",
                        kProbe, dir.path(), "calls", std::to_string(n)},
                       dir.path(), &out),
            0)
      << out;
  PhaseCalls calls;
  int phase = 0;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find('('));
    if (name == "getppid") {
      ++phase;
    } else if (phase == 1) {
      ++calls.lookups[name];
    } else if (phase == 2) {
      ++calls.posts[name];
    }
  }
  EXPECT_EQ(phase, 2) << "the probe did not reach both phases";
  return calls;
}

// A lookup reads nothing from the file when nobody changed it, and a post writes its header and
// its record with one flush: the record's write is the durable one.
TEST(TableProcess, LookupsMakeNoSystemCallsAndEveryPostFlushesOnce) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is needed to count the system calls";
  TempDir dir;
  WriteProbeTable(dir);
  const int n = 20;
  PhaseCalls calls = TraceProbeCalls(dir, n);
  EXPECT_EQ(calls.lookups, (std::map<std::string, int>{})) << "lookups of an unchanged table";
  EXPECT_EQ(calls.posts["pwritev2"], n) << "the record, durably";
  EXPECT_EQ(calls.posts["pwrite64"], n) << "the header";
  EXPECT_EQ(calls.posts["fdatasync"] + calls.posts["fsync"] + calls.posts["sync_file_range"], 0)
      << "no flush besides the record's";
  EXPECT_LE(calls.posts["pread64"] + calls.posts["newfstatat"] + calls.posts["fstat"], 2 * n)
      << "at most the re-read of the row under its lock and the file's status after the write";
}

// ---- two writers at once

TEST(TableProcess, TwoWritersAppendingAndChangingLoseNothing) {
  TempDir dir;
  {
    Parts p(dir.path());
    p.table.CreateTable(PartsDefs());
    p.table.Open();
    p.Add("COUNTER", "shared stock", 0, 0, 0);
  }
  const int kWriters = 2, kSteps = 60;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(gate[1]);
      char go;
      if (read(gate[0], &go, 1) != 0) _exit(5);  // released when the parent closes the gate
      try {
        Parts p(dir.path());
        p.table.Open();
        for (int i = 0; i < kSteps; ++i) {
          p.Add("W" + std::to_string(w) + "-" + std::to_string(i), "writer", 2.0, i, 0);
          if (!p.table.Locate("PARTNO", "COUNTER")) _exit(3);
          p.table.Edit();
          p.table.FieldByName("ONHAND").SetAsInteger(p.table.FieldByName("ONHAND").AsInteger() + 1);
          p.table.Post();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d: %s\n", w, e.what());
        _exit(2);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  close(gate[0]);
  close(gate[1]);
  const auto deadline = std::time(nullptr) + 120;
  for (pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::time(nullptr) > deadline) kill(child, SIGKILL);
      usleep(2000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  Parts p(dir.path());
  p.table.Open();
  auto stock = p.OnHandByPart();
  EXPECT_EQ(stock.size(), 1u + kWriters * kSteps);
  EXPECT_EQ(stock["COUNTER"], kWriters * kSteps) << "every increment of both writers is kept";
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kSteps; ++i)
      EXPECT_EQ(stock.count("W" + std::to_string(w) + "-" + std::to_string(i)), 1u) << "writer " << w << " row " << i;
  ExpectSoundFile(p.table.FilePath(), 1u + kWriters * kSteps, 5);
}

// ---- other programs' files

// A writer killed between writing a record and counting it leaves a complete record that the
// header does not count: dbfread walks to the end marker and shows it, GDAL trusts the count.
// Once the engine has opened the table for writing, they agree.
TEST(TableProcess, AfterOpeningACrashLeftTableEveryReaderSeesTheSameRows) {
  TempDir dir;
  dbtest::RawTable raw;
  raw.columns = dbtest::PartsColumns();
  for (const char* partNo : {"R0", "R1", "R2"}) raw.records.push_back(dbtest::PartsRecord(partNo, "", "1", "1", "1"));
  raw.countInHeader = 2;
  WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
  auto ogrPartNumbers = [&] {
    std::string info;
    EXPECT_EQ(RunProcess({"/usr/bin/ogrinfo", "-al", "-q", dir.File("Parts.dbf")}, dir.path(), &info), 0);
    std::vector<std::string> out;
    for (const char* partNo : {"R0", "R1", "R2"})
      if (info.find(std::string("PARTNO (String) = ") + partNo) != std::string::npos) out.push_back(partNo);
    return out;
  };
  ASSERT_EQ(ogrPartNumbers(), (std::vector<std::string>{"R0", "R1"})) << "GDAL reads the count as it is";
  {
    Parts p(dir.path());
    testing::internal::CaptureStderr();
    p.table.Open();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("it now counts 3"), std::string::npos);
    EXPECT_EQ(p.OnHandByPart().size(), 3u);
  }
  EXPECT_EQ(ogrPartNumbers(), (std::vector<std::string>{"R0", "R1", "R2"}));
  int status = -1;
  EXPECT_EQ(ReadWithDbfread(dir, dir.File("Parts.dbf"), &status), "R0||1|1|1\nR1||1|1|1\nR2||1|1|1\n");
  EXPECT_EQ(status, 0);
}

TEST(TableProcess, ReadsTablesWrittenByPythonDbf) {
  TempDir dir;
  int rc = RunProcess({kPython, "-c",
                       "import sys, dbf\n"
                       "t = dbf.Table(sys.argv[1], 'PARTNO C(12); DESC C(25); UNITPRICE N(19,4); ONHAND N(11,1); "
                       "REORDER N(11,0)', dbf_type='db3', codepage='cp437')\n"
                       "t.open(dbf.READ_WRITE)\n"
                       "t.append(('A1', 'Caf\\u00e9 cr\\u00e8me', 1.2345, 2.5, 3))\n"
                       "t.append(('GONE', 'deleted', 1.0, 1.0, 0))\n"
                       "t.append(('B2', 'Bolt', 99999.9999, 3.5, -7))\n"
                       "dbf.delete(t[1])\n"
                       "t.close()\n",
                       dir.File("Parts.dbf")},
                      dir.path(), nullptr);
  ASSERT_EQ(rc, 0) << "python3-dbf could not write the table";
  setenv("LC_ALL", "C.UTF-8", 1);
  setlocale(LC_ALL, "");
  Parts p(dir.path());
  p.table.Open();
  EXPECT_EQ(p.table.LanguageDriver(), 0x01);
  EXPECT_EQ(p.table.RecordCount(), 2);
  ASSERT_TRUE(p.table.Locate("PARTNO", "A1"));
  EXPECT_EQ(p.table.FieldByName("DESC").AsString(), "Caf\xC3\xA9 cr\xC3\xA8me");
  EXPECT_EQ(p.table.FieldByName("UNITPRICE").AsFloat(), 1.2345);
  EXPECT_EQ(p.table.FieldByName("ONHAND").AsInteger(), 2) << "2.5 reads as 2";
  EXPECT_EQ(p.table.FieldByName("REORDER").AsInteger(), 3);
  ASSERT_TRUE(p.table.Locate("PARTNO", "B2"));
  EXPECT_EQ(p.table.FieldByName("ONHAND").AsInteger(), 4) << "3.5 reads as 4";
  EXPECT_EQ(p.table.FieldByName("UNITPRICE").AsFloat(), 99999.9999);
  EXPECT_EQ(p.table.FieldByName("REORDER").AsInteger(), -7);
  EXPECT_FALSE(p.table.Locate("PARTNO", "GONE"));
  setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
}

TEST(TableProcess, ReadsTablesWrittenByOgr2ogr) {
  TempDir dir;
  WriteBytes(dir.File("in.csv"), [] {
    std::string csv = "PARTNO,DESC,UNITPRICE,ONHAND,REORDER\nG1,Gear wheel,12.3456,2.5,4\nG2,Sprocket,0.5,3.5,0\n";
    return std::vector<uint8_t>(csv.begin(), csv.end());
  }());
  WriteBytes(dir.File("in.csvt"), [] {
    std::string t = "\"String(12)\",\"String(25)\",\"Real(19.4)\",\"Real(11.1)\",\"Integer(11)\"\n";
    return std::vector<uint8_t>(t.begin(), t.end());
  }());
  int rc = RunProcess({"/usr/bin/ogr2ogr", "-f", "ESRI Shapefile", dir.File("Parts.dbf"), dir.File("in.csv")},
                      dir.path(), nullptr);
  ASSERT_EQ(rc, 0) << "ogr2ogr could not write the table";
  Parts p(dir.path());
  p.table.Open();
  EXPECT_EQ(p.table.RecordCount(), 2);
  ASSERT_TRUE(p.table.Locate("PARTNO", "G1"));
  EXPECT_EQ(p.table.FieldByName("DESC").AsString(), "Gear wheel");
  EXPECT_EQ(p.table.FieldByName("UNITPRICE").AsFloat(), 12.3456);
  EXPECT_EQ(p.table.FieldByName("ONHAND").AsInteger(), 2);
  EXPECT_EQ(p.table.FieldByName("REORDER").AsInteger(), 4);
  ASSERT_TRUE(p.table.Locate("PARTNO", "G2"));
  EXPECT_EQ(p.table.FieldByName("ONHAND").AsInteger(), 4);
  // A row we append to their file is read back by them.
  p.Add("OURS", "appended here", 7.5, 9, 1);
  std::string info;
  ASSERT_EQ(RunProcess({"/usr/bin/ogrinfo", "-al", "-q", dir.File("Parts.dbf")}, dir.path(), &info), 0);
  EXPECT_NE(info.find("PARTNO (String) = OURS"), std::string::npos) << info;
}

// GDAL writes language driver 0 and names the encoding in a .cpg file. We read the text in that
// encoding and write our rows back in it, so GDAL reads them as we wrote them.
TEST(TableProcess, ReadsAndWritesTablesGdalWroteInUtf8AndCp850) {
  struct Row {
    const char* name;
    const char* encoding;
  };
  for (const Row& row : {Row{"utf8", "UTF-8"}, Row{"cp850", "CP850"}}) {
    TempDir dir;
    std::string csv = "PARTNO,DESC,UNITPRICE,ONHAND,REORDER\nG1,Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e,1.5,2,0\n";
    WriteBytes(dir.File("in.csv"), std::vector<uint8_t>(csv.begin(), csv.end()));
    std::string types = "\"String(12)\",\"String(25)\",\"Real(19.4)\",\"Integer(11)\",\"Integer(11)\"\n";
    WriteBytes(dir.File("in.csvt"), std::vector<uint8_t>(types.begin(), types.end()));
    int rc = RunProcess({"/usr/bin/ogr2ogr", "-f", "ESRI Shapefile", "-lco", std::string("ENCODING=") + row.encoding,
                         dir.File("Parts.dbf"), dir.File("in.csv")},
                        dir.path(), nullptr);
    ASSERT_EQ(rc, 0) << row.name << ": ogr2ogr could not write the table";
    Parts p(dir.path());
    p.table.Open();
    ASSERT_TRUE(p.table.Locate("PARTNO", "G1")) << row.name;
    EXPECT_EQ(p.table.FieldByName("DESC").AsString(), "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e") << row.name;
    p.Add("OURS", "\xC3\x89" "crou \xC3\xB8 8", 1, 1, 1);  // Écrou ø 8
    p.table.Close();
    std::string info;
    ASSERT_EQ(RunProcess({"/usr/bin/ogrinfo", "-al", "-q", dir.File("Parts.dbf")}, dir.path(), &info), 0);
    EXPECT_NE(info.find("DESC (String) = \xC3\x89" "crou \xC3\xB8 8"), std::string::npos) << row.name << "\n" << info;
    EXPECT_NE(info.find("DESC (String) = Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e"), std::string::npos) << row.name;
  }
}

TEST(TableProcess, TablesWeWriteReadBackEqualInDbfreadAndOgrinfo) {
  TempDir dir;
  setenv("LC_ALL", "C.UTF-8", 1);
  setlocale(LC_ALL, "");
  {
    Parts p(dir.path());
    p.table.CreateTable(PartsDefs());
    p.table.Open();
    p.Add("P-100", "Hex bolt M6 \xC3\xA9", 0.1234, 2147483647, 10);
    p.Add("GONE", "deleted row", 1, 1, 1);
    p.Add("P-200", "Washer", 12345678.5, -2147483647 - 1, 0);
    ASSERT_TRUE(p.table.Locate("PARTNO", "GONE"));
    p.table.Delete();
  }
  setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
  int status = -1;
  std::string listing = ReadWithDbfread(dir, dir.File("Parts.dbf"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(listing,
            "P-100|Hex bolt M6 \xC3\xA9|0.1234|2147483647|10\n"
            "P-200|Washer|12345678.5|-2147483648|0\n");
  std::string info;
  ASSERT_EQ(RunProcess({"/usr/bin/ogrinfo", "-al", "-q", dir.File("Parts.dbf")}, dir.path(), &info), 0);
  for (const char* expected :
       {"PARTNO (String) = P-100", "DESC (String) = Hex bolt M6 \xC3\xA9", "UNITPRICE (Real) = 0.1234",
        "ONHAND (Integer64) = 2147483647", "REORDER (Integer64) = 10", "PARTNO (String) = P-200",
        "UNITPRICE (Real) = 12345678.5000", "ONHAND (Integer64) = -2147483648"})
    EXPECT_NE(info.find(expected), std::string::npos) << "missing '" << expected << "' in\n" << info;
  EXPECT_EQ(info.find("GONE"), std::string::npos) << info;
}

}  // namespace
