// The tables, columns and indices of the layout vorrel writes, and its one LibInfo row.
#pragma once

#include <sqlite3.h>

#include "check/findings.h"

namespace vorrel::check {

// Which tables can be read as the layout has them.
struct SchemaCheck {
  // RefSpectra, RefSpectraPeaks and Modifications hold every column that the row
  // walk reads, with RefSpectra.id as the table's integer primary key.
  bool rows = false;
  bool libInfo = false;  // LibInfo holds every column
};

// Records every missing table, column and index (an index over other columns counts
// as missing), a LibInfo row count other than one, and a RefSpectra row count other
// than the one LibInfo row's numSpecs.
SchemaCheck checkSchema(sqlite3* db, Findings& findings);

}  // namespace vorrel::check
