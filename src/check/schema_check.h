// The tables, columns and indices of the layout vorrel writes, and its one LibInfo row.
//
// This is a second reading of the layout, written apart from the CREATE texts that
// the converter runs (src/output/), since it is also the layout expected of library
// files that other programs wrote: it asks for the tables, columns and indices that
// the row walk and the readers of a library need, not for the converter's texts. The
// tests tie the two readings together: a converted library checks clean.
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
