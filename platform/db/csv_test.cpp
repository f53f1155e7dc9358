// Reading and writing CSV as RFC 4180 has it, and the line and column each malformed file is
// refused at.
#include "platform/db/csv.h"

#include <gtest/gtest.h>

namespace {

TEST(Csv, ReadsQuotedFieldsLineBreaksAndBothLineEnds) {
  const std::vector<csv::Record> records =
      csv::Parse("\xEF\xBB\xBFPARTNO,DESC\r\nA1,\"comma, \"\"quote\"\"\"\nA2,\"two\r\nlines\"\r\nA3,\r\n");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].fields, (std::vector<std::string>{"PARTNO", "DESC"}));
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"A1", "comma, \"quote\""}));
  EXPECT_EQ(records[2].fields, (std::vector<std::string>{"A2", "two\r\nlines"}));
  EXPECT_EQ(records[3].line, 5) << "the quoted line break counts as a line of the file";
  // The comma just before the line end leaves a second, empty field.
  EXPECT_EQ(records[3].fields, (std::vector<std::string>{"A3", ""}));
}

TEST(Csv, WritesWhatItReadsBack) {
  const std::vector<std::string> fields = {"plain", "a,b", "say \"hi\"", "two\r\nlines", " padded ", "", "é"};
  const std::string line = csv::Line(fields);
  // The empty field and é are written bare; only the fields with a comma, quote, line break or
  // outer blank gain quotes.
  EXPECT_EQ(line, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\" padded \",,é\r\n");
  const std::vector<csv::Record> back = csv::Parse(line);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].fields, fields);
}

TEST(Csv, MalformedFilesNameLineAndColumn) {
  struct Row {
    const char* name;
    const char* text;
    int line;
    int column;
  };
  for (const Row& row : {Row{"quote inside", "A,B\nx,ab\"c\n", 2, 2}, Row{"text after quote", "A,B\n\"x\"y,b\n", 2, 1},
                         Row{"never closed", "A,B\nx,y\nz,\"open\nmore\n", 3, 2}}) {
    SCOPED_TRACE(row.name);
    try {
      csv::Parse(row.text);
      // Reached only if Parse returns, so an accepted malformed file fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const csv::Error& e) {
      EXPECT_EQ(e.line(), row.line);
      EXPECT_EQ(e.column(), row.column);
    }
  }
}

}  // namespace
