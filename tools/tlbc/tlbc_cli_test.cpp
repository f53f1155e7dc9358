// The tlbc program: exit status, the error line on standard error, and its output files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Runs the built program through the shell, with a fresh temporary directory for each test. Write
// puts a source there, Run starts the compiler and fills err_, and Read fetches what it wrote.
class TlbcProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    tlbc_ = VANTORO_TLBC;  // the build names the compiler
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string that ends in
    // them.
    std::string pattern = (std::filesystem::temp_directory_path() / "tlbc_cli_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only once the directory exists; after a failed SetUp it stays empty and TearDown removes
    // nothing.
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot disturb the test's result.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // compiler finds the whole text.
    std::ofstream(path) << text;
    return path;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs tlbc with args; returns its exit status and leaves its standard error in err_.
  int Run(const std::string& args) {
    const std::string errFile = dir_ + "/stderr.txt";
    const std::string command = "'" + tlbc_ + "' " + args + " 2>'" + errFile + "'";
    const int status = std::system(command.c_str());
    err_ = Read(errFile);
    // std::system returns a wait status, not an exit code. A program killed by a signal gives -1,
    // which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string tlbc_, dir_, err_;
};

const char* const kSource = R"([uuid(11111111-2222-3333-4444-555555555550), version(1.0)]
library Cli
{
  importlib("stdole2.tlb");
  [uuid(11111111-2222-3333-4444-555555555551), dual]
  interface ICli : IDispatch
  {
    [id(1)] HRESULT Ping([out, retval] VARIANT_BOOL* Value);
  };
};
)";

TEST_F(TlbcProgram, CompilesIntoALibraryAndAHeader) {
  const std::string src = Write("Cli.idl", kSource);
  ASSERT_EQ(Run("'" + src + "' --tlb '" + dir_ + "/Cli.tlb' --header '" + dir_ + "/Cli_TLB.h'"), 0) << err_;
  EXPECT_EQ(err_, "");
  // Only the first four bytes are compared, enough to show that a library image was written.
  EXPECT_EQ(Read(dir_ + "/Cli.tlb").substr(0, 4), "VTLB");
  EXPECT_NE(Read(dir_ + "/Cli_TLB.h").find("virtual HRESULT Ping(VARIANT_BOOL* Value) = 0;"), std::string::npos);
}

TEST_F(TlbcProgram, BadSourceExitsWithTheLineAndWritesNothing) {
  std::string bad = kSource;
  // 13 is the length of "VARIANT_BOOL*", star included, so the line count does not change.
  bad.replace(bad.find("VARIANT_BOOL*"), 13, "Gadget*");
  const std::string src = Write("Bad.idl", bad);
  EXPECT_EQ(Run("'" + src + "' --tlb '" + dir_ + "/Bad.tlb' --header '" + dir_ + "/Bad_TLB.h'"), 1);
  // The message names the file without its directory, so the temporary path does not appear in it.
  EXPECT_EQ(err_, "Bad.idl:8: error: unknown type Gadget\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Bad.tlb"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Bad_TLB.h"));
}

// A coclass with an event, so both ends are generated.
const char* const kEnds = R"([uuid(11111111-2222-3333-4444-555555555560), version(1.0)]
library Ends
{
  importlib("stdole2.tlb");
  [uuid(11111111-2222-3333-4444-555555555561), dual]
  interface IEnds : IDispatch
  {
    [id(1)] HRESULT Ping([out, retval] VARIANT_BOOL* Value);
  };
  [uuid(11111111-2222-3333-4444-555555555562)]
  dispinterface IEndsEvents
  {
    methods:
    [id(1)] void OnPing([in] long Count);
  };
  [uuid(11111111-2222-3333-4444-555555555563)]
  coclass Ends
  {
    [default] interface IEnds;
    [default, source] dispinterface IEndsEvents;
  };
};
)";

TEST_F(TlbcProgram, WritesTheServersEventSourceAndTheClientsComponent) {
  const std::string src = Write("Ends.idl", kEnds);
  ASSERT_EQ(Run("'" + src + "' --events '" + dir_ + "/Ends_TLB_events.h' --client '" + dir_ + "/Ends_TLB_client.h'"), 0)
      << err_;
  EXPECT_NE(Read(dir_ + "/Ends_TLB_events.h").find("void FireOnPing(LONG Count) const {"), std::string::npos);
  EXPECT_NE(Read(dir_ + "/Ends_TLB_client.h").find("class TEnds : public TOleServer {"), std::string::npos);
}

TEST_F(TlbcProgram, AnEventTheSourceCannotPassExitsWithOneAndWritesNothing) {
  std::string bad = kEnds;
  // 15 is the length of "[in] long Count". The source still compiles with float; it is the event
  // writer that refuses it.
  bad.replace(bad.find("[in] long Count"), 15, "[in] float Count");
  const std::string src = Write("Ends.idl", bad);
  EXPECT_EQ(Run("'" + src + "' --tlb '" + dir_ + "/Ends.tlb' --header '" + dir_ + "/Ends_TLB.h' --events '" + dir_ +
                "/Ends_TLB_events.h' --client '" + dir_ + "/Ends_TLB_client.h'"),
            1);
  EXPECT_EQ(err_, "Ends.idl: error: an event source cannot pass parameter Count of IEndsEvents.OnPing\n");
  // The library and header texts were made before the event writer failed, so this also shows that
  // writing waits until every text is ready.
  for (const char* name : {"Ends.tlb", "Ends_TLB.h", "Ends_TLB_events.h", "Ends_TLB_client.h"})
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name)) << name;
}

TEST_F(TlbcProgram, MissingSourceAndBadUsageExitWithTwo) {
  EXPECT_EQ(Run("'" + dir_ + "/absent.idl' --tlb '" + dir_ + "/x.tlb'"), 2);
  EXPECT_NE(err_.find("cannot read"), std::string::npos) << err_;
  EXPECT_EQ(Run(""), 2);
  EXPECT_NE(err_.find("usage: tlbc"), std::string::npos) << err_;
  // The option is refused before any source is opened, so a.idl need not exist.
  EXPECT_EQ(Run("a.idl --bogus"), 2);
  EXPECT_EQ(err_, "tlbc: unknown option '--bogus'\nTry 'tlbc --help'.\n");
  // Exactly one source is accepted: none and two both print the usage text.
  EXPECT_EQ(Run("a.idl b.idl"), 2);
  EXPECT_NE(err_.find("usage: tlbc"), std::string::npos) << err_;
}

TEST_F(TlbcProgram, VersionIsTheSystemsAndChecksNothing) {
  EXPECT_EQ(Run("--version"), 0);
  // Run does not capture standard output, so only the status and the silent error stream are
  // checked.
  EXPECT_EQ(err_, "");
}

}  // namespace
