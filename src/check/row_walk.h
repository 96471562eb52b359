// The rows of every spectrum: one pass over RefSpectra in id order, merged with
// RefSpectraPeaks and Modifications read in the order of the spectrum id they name.
#pragma once

#include <sqlite3.h>

#include "check/findings.h"

namespace vorrel::check {

// Checks each spectrum's numPeaks, its one peaks row and both arrays, and its
// modification rows against peptideSeq and peptideModSeq; peaks and modification
// rows of no spectrum are recorded too. Needs every column that checkSchema asks for.
Totals walkRows(sqlite3* db, Findings& findings);

}  // namespace vorrel::check
