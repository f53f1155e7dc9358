// The activation service's settings file and variables.
#include "platform/activation/service/activation_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace activation::service {
namespace {

// One input text and its expected outcome. With launchTimeoutMs at -1 only messagePart is compared
// and restartGraceMs is ignored; otherwise both numbers are compared and messagePart is ignored.
struct SettingsRow {
  const char* name;
  const char* text;
  int launchTimeoutMs;  // expected; -1: refused
  int restartGraceMs;
  const char* messagePart;  // for refusals
};

class SettingsParseTest : public ::testing::TestWithParam<SettingsRow> {};

// Runs once for each row. An accepted row checks both fields, so a text that sets one of them also
// proves that the other keeps its default.
TEST_P(SettingsParseTest, ReadsKnownSettingsAndRefusesEverythingElse) {
  const SettingsRow& row = GetParam();
  // The origin is a fixed short name, so rows can expect exact prefixes such as
  // "activation.conf:2:". No file is opened here.
  Result<ActivationSettings> s = ParseActivationSettings(row.text, "activation.conf");
  if (row.launchTimeoutMs < 0) {
    ASSERT_FALSE(s.ok()) << row.name << ": \"" << row.text << "\" was accepted";
    EXPECT_EQ(s.code(), E_INVALIDARG);
    EXPECT_NE(s.error().message.find(row.messagePart), std::string::npos)
        << row.name << ": message \"" << s.error().message << "\" lacks \"" << row.messagePart << "\"";
    // A refused row has no value to read, so it must not reach the checks below.
    return;
  }
  ASSERT_TRUE(s.ok()) << row.name << ": " << s.error().message;
  EXPECT_EQ(s.value().launchTimeoutMs, row.launchTimeoutMs) << row.name;
  EXPECT_EQ(s.value().restartGraceMs, row.restartGraceMs) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsParseTest,
    ::testing::Values(
        SettingsRow{"empty_gives_defaults", "", 30000, 5000, ""},
        SettingsRow{"comments_and_blank_lines", "# a comment\n\n   \n# launch-timeout-ms = 1\n", 30000, 5000, ""},
        SettingsRow{"both_settings", "launch-timeout-ms = 1500\nrestart-grace-ms=250\n", 1500, 250, ""},
        SettingsRow{"trailing_comment_and_crlf", "launch-timeout-ms = 42 # short\r\n", 42, 5000, ""},
        SettingsRow{"the_last_line_wins", "launch-timeout-ms = 1\nlaunch-timeout-ms = 2", 2, 5000, ""},
        SettingsRow{"largest_value", "restart-grace-ms = 3600000", 30000, 3600000, ""},
        SettingsRow{"semicolon_comment", "; launch-timeout-ms = 1\nrestart-grace-ms = 7", 30000, 7, ""},
        SettingsRow{"names_ignore_case", "Launch-Timeout-MS = 9", 9, 5000, ""},
        SettingsRow{"comment_without_blank", "restart-grace-ms = 8#eight", 30000, 8, ""},
        SettingsRow{"a_section_is_refused", "launch-timeout-ms = 1\n[timeouts]\n", -1, 0,
                    "activation.conf:2: unknown section [timeouts]"},
        SettingsRow{"unknown_setting", "\nlaunch-timeout = 5", -1, 0, "activation.conf:2: unknown setting"},
        SettingsRow{"no_equals_sign", "launch-timeout-ms 5", -1, 0, "activation.conf:1: expected"},
        SettingsRow{"zero", "launch-timeout-ms = 0", -1, 0, "not \"0\""},
        SettingsRow{"negative", "launch-timeout-ms = -5", -1, 0, "not \"-5\""},
        SettingsRow{"fraction", "launch-timeout-ms = 1.5", -1, 0, "not \"1.5\""},
        SettingsRow{"too_large", "restart-grace-ms = 3600001", -1, 0, "from 1 to 3600000"},
        SettingsRow{"text", "launch-timeout-ms = soon", -1, 0, "not \"soon\""},
        SettingsRow{"empty_value", "launch-timeout-ms =", -1, 0, "not \"\""}),
    [](const ::testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

// Sets and restores the variables and files a load looks at.
class SettingsLoadTest : public ::testing::Test {
 protected:
  // Gives each test an empty configuration directory and clears both variables, so that settings
  // from the environment of the test run cannot change the results.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; dir_ takes the
    // finished name afterwards.
    char pattern[] = "/tmp/vantoro-settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("VANTORO_LAUNCH_TIMEOUT_MS");
    ::unsetenv("VANTORO_RESTART_GRACE_MS");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("VANTORO_LAUNCH_TIMEOUT_MS");
    ::unsetenv("VANTORO_RESTART_GRACE_MS");
    // Recursive, because WriteFile may have left a subdirectory with a file in it.
    std::filesystem::remove_all(dir_);
  }
  // Puts the text where the load looks for it. A test that doesn't call this runs without a
  // settings file.
  void WriteFile(const std::string& text) {
    // Must come first, since opening an ofstream does not create missing directories.
    std::filesystem::create_directories(dir_ + "/vantoro");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the test loads it.
    std::ofstream(dir_ + "/vantoro/activation.conf") << text;
  }
  std::string dir_;
};

// The vantoro directory does not exist here either, so a missing path has to count as no file, not
// as a read error.
TEST_F(SettingsLoadTest, WithoutFileOrVariablesTheDefaultsHold) {
  Result<ActivationSettings> s = LoadActivationSettings();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s.value().launchTimeoutMs, 30000);
  EXPECT_EQ(s.value().restartGraceMs, 5000);
  EXPECT_EQ(ActivationSettingsFile(), dir_ + "/vantoro/activation.conf");
}

// Only one of the two variables is set. The timeout becomes 1200 instead of 700, while the grace
// time keeps the file's 900, so the override works for each setting separately.
TEST_F(SettingsLoadTest, TheVariableWinsOverTheFile) {
  WriteFile("launch-timeout-ms = 700\nrestart-grace-ms = 900\n");
  ::setenv("VANTORO_LAUNCH_TIMEOUT_MS", "1200", 1);
  Result<ActivationSettings> s = LoadActivationSettings();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s.value().launchTimeoutMs, 1200);
  EXPECT_EQ(s.value().restartGraceMs, 900);
}

TEST_F(SettingsLoadTest, ABadFileNamesItselfAndItsLine) {
  WriteFile("restart-grace-ms = 10\nlaunch-timeout-ms = forever\n");
  Result<ActivationSettings> s = LoadActivationSettings();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find(dir_ + "/vantoro/activation.conf:2:"), std::string::npos) << s.error().message;
}

// Without a file, the error can only come from the environment step. -1 is below the minimum of 1,
// and the message names the variable where a file error would give a path and line.
TEST_F(SettingsLoadTest, ABadVariableNamesItself) {
  ::setenv("VANTORO_RESTART_GRACE_MS", "-1", 1);
  Result<ActivationSettings> s = LoadActivationSettings();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("VANTORO_RESTART_GRACE_MS"), std::string::npos) << s.error().message;
}

}  // namespace
}  // namespace activation::service
