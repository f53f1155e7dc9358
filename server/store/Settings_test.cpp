/*
 * Tests where the settings file and the table directory are looked for, and what PartDbPath makes
 * of the file's content. The paths depend on environment variables of the whole process, so each
 * test first creates an IsolatedHome, which redirects them and puts the old values back when it
 * goes out of scope. Expected paths are built from the temporary home, not written out.
 */
#include "server/store/Settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/com/exception.h"
#include "platform/db/testing/db_test_support.h"

namespace {

using dbtest::TempDir;

// Points HOME and the XDG variables of this process at a temporary directory for one test.
class IsolatedHome {
 public:
  IsolatedHome() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = getenv(name);
      // A variable that was unset is kept as nullopt, not as an empty string, so that the
      // destructor can unset it again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", dir_.path().c_str(), 1);
    // With these unset, both paths are derived from HOME and so stay inside the temporary
    // directory.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  ~IsolatedHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  const std::string& path() const { return dir_.path(); }
  void WriteConfig(const std::string& text) {
    // The new home has no .config/vantoro yet, and opening a file for writing does not create
    // directories.
    std::filesystem::create_directories(std::filesystem::path(SettingsFilePath()).parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on file before
    // PartDbPath reads it.
    std::ofstream(SettingsFilePath()) << text;
  }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Settings, DefaultsFollowTheXdgVariables) {
  IsolatedHome home;
  EXPECT_EQ(SettingsFilePath(), home.path() + "/.config/vantoro/vantoro.conf");
  EXPECT_EQ(PartDbPath(), home.path() + "/.local/share/vantoro/data");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(SettingsFilePath(), "/cfg/vantoro/vantoro.conf");
  EXPECT_EQ(DefaultPartDbPath(), "/data/vantoro/data");
  // A relative value counts as unset, and the path under HOME comes back.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(DefaultPartDbPath(), home.path() + "/.local/share/vantoro/data");
}

// A relative HOME is no home: the password database's one is used, as for every other file.
TEST(Settings, ARelativeHomeIsNotUsed) {
  IsolatedHome home;
  const passwd* pw = getpwuid(geteuid());
  // Without an absolute home in the password database there is nothing to compare with.
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "no home in the password database";
  setenv("HOME", "relative", 1);
  EXPECT_EQ(SettingsFilePath(), std::string(pw->pw_dir) + "/.config/vantoro/vantoro.conf");
  EXPECT_EQ(DefaultPartDbPath(), std::string(pw->pw_dir) + "/.local/share/vantoro/data");
}

TEST(Settings, ReadsThePathOfSectionPartDB) {
  struct Row {
    const char* name;
    std::string file;
    std::string expected;  // the path, or "error: ..." with FILE for the settings file
  };
  // Section and setting names match in any case, so [PartDB] and [partdb] are one section and /two
  // replaces /one. A '#' opens a comment only at the start of a line; after a value it belongs to
  // the path. Errors count lines from 1: in relative_rejected the PATH stands on the second line,
  // hence FILE:2.
  const std::vector<Row> rows = {
      {"plain", "[PartDB]\nPATH=/srv/parts\n", "/srv/parts"},
      {"blanks_and_comments", "# parts\n\n [ partdb ] \n ; old: PATH=/x\n path = /srv/p q \n", "/srv/p q"},
      {"other_section_ignored", "[Other]\nPATH=/no\n[PartDB]\nPATH=/yes\n", "/yes"},
      {"only_other_sections", "[Other]\nPATH=/no\n", "DEFAULT"},
      {"home_relative", "[PartDB]\nPATH=~/tables\n", "HOME/tables"},
      {"relative_rejected", "[PartDB]\nPATH=tables\n",
       "error: FILE:2: PATH must be an absolute directory, not 'tables'"},
      {"garbage_line", "[PartDB]\nPATH /x\n", "error: FILE:2: expected 'name = value' or '[section]'"},
      {"hash_kept_in_the_path", "[PartDB]\nPATH=/srv/parts #2\n", "/srv/parts #2"},
      {"section_with_an_argument_is_another", "[PartDB old]\nPATH=/no\n", "DEFAULT"},
      {"settings_before_any_section_ignored", "PATH=/no\n", "DEFAULT"},
      {"the_last_path_wins", "[PartDB]\nPATH=/one\n[partdb]\nPATH=/two\n", "/two"},
      {"open_section", "[PartDB\n", "error: FILE:1: a section name must end with ']'"},
  };
  for (const auto& row : rows) {
    // A new home for each row, so that no settings file is left over from the row before.
    IsolatedHome home;
    home.WriteConfig(row.file);
    std::string actual;
    try {
      actual = PartDbPath();
    } catch (const Exception& e) {
      actual = "error: " + e.Message();
    }
    std::string expected = row.expected;
    // The placeholders are filled in while home is alive, since both functions read the redirected
    // variables.
    if (expected == "DEFAULT") expected = DefaultPartDbPath();
    if (auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, SettingsFilePath());
    if (auto at = expected.find("HOME"); at != std::string::npos) expected.replace(at, 4, home.path());
    EXPECT_EQ(actual, expected) << row.name << ": file\n" << row.file;
  }
}

}  // namespace
