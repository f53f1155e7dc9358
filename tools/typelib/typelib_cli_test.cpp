// The typelib program: JSON for a program file, a shared object and a bare library; a clear
// failure for a file without a library.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TypelibProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "typelib_cli_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Outcome Browse(const std::string& args) {
    const std::string out = dir_ + "/out.json", err = dir_ + "/err.txt";
    const std::string command = std::string("'") + VANTORO_TYPELIB + "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
  }
  std::string dir_;
};

std::string LibraryName(const std::string& json) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["library"].toObject()["name"].toString().toStdString();
}

TEST_F(TypelibProgram, PrintsLibrariesFromEveryKindOfFile) {
  struct Row {
    const char* name;
    std::string file;
    const char* library;
  };
  const std::vector<Row> rows = {
      {"shared object with the resource", VANTORO_OSKARN_RESOURCE, "Oskarn"},
      {"bare library", VANTORO_CONTRACT_DIR "/Vantoro.tlb", "Vantoro"},
      {"built-in stdole2", "stdole2.tlb", "stdole2"},
  };
  for (const Row& row : rows) {
    const Outcome run = Browse("'" + row.file + "'");
    EXPECT_EQ(run.status, 0) << row.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << row.name;
    EXPECT_EQ(LibraryName(run.out), row.library) << row.name << ":\n" << run.out;
  }
}

TEST_F(TypelibProgram, FileWithoutALibraryExitsWithOneAndSaysWhy) {
  const Outcome program = Browse(std::string("'") + VANTORO_TYPELIB + "'");
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.out, "");
  EXPECT_NE(program.err.find("program file has no type library resource (section .rsrc.TYPELIB.1)"), std::string::npos)
      << program.err;

  std::ofstream(dir_ + "/notes.txt") << "just text\n";
  const Outcome text = Browse("'" + dir_ + "/notes.txt'");
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("is neither a type library nor a program file"), std::string::npos) << text.err;

  const Outcome usage = Browse("");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: typelib FILE"), std::string::npos) << usage.err;
}

}  // namespace
