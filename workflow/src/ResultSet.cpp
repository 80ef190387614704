/*
 * Keeps a table of text cells in memory, with columns fixed at construction and rows added one at
 * a time by addNewRecord. Cells are reached by row and column index, and an index out of range
 * returns false and changes nothing.
 */
#include "workflow/ResultSet.h"

ResultSet::ResultSet(const std::vector<std::string>& columnNames)
    : columnCount_(static_cast<int>(columnNames.size())), columnNames_(columnNames) {}

// Exact match, case included; the first of duplicate names wins, and -1 means none.
int ResultSet::getColumnIndex(const std::string& name) const {
  for (int i = 0; i < columnCount_; ++i) {
    if (columnNames_[static_cast<size_t>(i)] == name) return i;
  }
  return -1;
}

bool ResultSet::getColumnNames(std::vector<std::string>& names) const {
  names = columnNames_;
  return true;
}

bool ResultSet::getValueAtRowAndColumn(int row, int column, std::string& value) const {
  if (row < 0 || row >= rowCount_ || column < 0 || column >= columnCount_) return false;
  value = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
  return true;
}

bool ResultSet::setValueAtRowAndColumn(int row, int column, const std::string& value) {
  if (row < 0 || row >= rowCount_ || column < 0 || column >= columnCount_) return false;
  rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = value;
  return true;
}

bool ResultSet::setValueForKeyAtRow(const std::string& name, int row, const std::string& value) {
  const int column = getColumnIndex(name);
  if (column < 0) return false;
  return setValueAtRowAndColumn(row, column, value);
}

bool ResultSet::addNewRecord(int& row) {
  // The row gets its full width at once, so setters need only range checks.
  rows_.emplace_back(static_cast<size_t>(columnCount_));
  row = rowCount_++;
  return true;
}
