/*
 * Exercises a string table whose columns are fixed at construction and whose rows are appended,
 * with cells reached by zero-based index or column name and a bad index or name answered by false.
 */
#include "workflow/ResultSet.h"

#include <gtest/gtest.h>

namespace {

TEST(ResultSet, CellsOutsideTheTableAreRefusedUntouched) {
  ResultSet set({"SAPCode", "Status"});
  int row = -1;
  ASSERT_TRUE(set.addNewRecord(row));
  EXPECT_EQ(row, 0);
  ASSERT_TRUE(set.addNewRecord(row));
  EXPECT_EQ(row, 1);

  struct Case {
    int row, column;
    bool ok;
  };
  // Two rows and two columns make 0 and 1 the valid indices, so 2 and -1 lie just outside each
  // end.
  const Case cases[] = {{0, 0, true}, {1, 1, true}, {-1, 0, false}, {2, 0, false},
                        {0, 2, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
    // The preset text separates a refused read, which leaves it alone, from a read of a fresh
    // cell, which replaces it with an empty string.
    std::string value = "untouched";
    EXPECT_EQ(set.getValueAtRowAndColumn(c.row, c.column, value), c.ok);
    EXPECT_EQ(value, c.ok ? "" : "untouched");
    EXPECT_EQ(set.setValueAtRowAndColumn(c.row, c.column, "v"), c.ok);
  }
}

TEST(ResultSet, ValuesByColumnName) {
  ResultSet set({"A", "B", "A"});
  // A duplicated name resolves to its first column, and lookup is case-sensitive, with -1 for no
  // match.
  EXPECT_EQ(set.getColumnIndex("A"), 0);
  EXPECT_EQ(set.getColumnIndex("B"), 1);
  EXPECT_EQ(set.getColumnIndex("a"), -1);

  int row = 0;
  set.addNewRecord(row);
  EXPECT_TRUE(set.setValueForKeyAtRow("B", row, "two"));
  EXPECT_FALSE(set.setValueForKeyAtRow("C", row, "x"));
  EXPECT_FALSE(set.setValueForKeyAtRow("B", row + 1, "x"));
  std::string value;
  ASSERT_TRUE(set.getValueAtRowAndColumn(row, 1, value));
  EXPECT_EQ(value, "two");

  std::vector<std::string> names;
  EXPECT_TRUE(set.getColumnNames(names));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(set.getNumberOfRows(), 1);
}

}  // namespace
