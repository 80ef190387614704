#pragma once
// ResultSet: a table of texts addressed by row and column, filled by one query of PIMSqliteWrapper.
// The columns are fixed when it is built; rows are only ever appended.
#include <string>
#include <vector>

class ResultSet {
 public:
  explicit ResultSet(const std::vector<std::string>& columnNames);

  // The first column with exactly this name, or -1.
  int getColumnIndex(const std::string& name) const;
  // Copies the column names; always true.
  bool getColumnNames(std::vector<std::string>& names) const;
  int getNumberOfRows() const { return rowCount_; }

  // Both false, touching nothing, when the row or the column is out of range.
  bool getValueAtRowAndColumn(int row, int column, std::string& value) const;
  bool setValueAtRowAndColumn(int row, int column, const std::string& value);
  // False when the name is no column.
  bool setValueForKeyAtRow(const std::string& name, int row, const std::string& value);
  // Appends a row of empty texts and gives its index; always true.
  bool addNewRecord(int& row);

 private:
  int rowCount_ = 0;
  int columnCount_ = 0;
  std::vector<std::string> columnNames_;
  std::vector<std::vector<std::string>> rows_;
};
