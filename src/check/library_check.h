// vorrel-check: checks that a library database has the layout vorrel writes.
//
// The file is opened read-only and never written. The check covers the four tables,
// the three indices and the one LibInfo row; for every spectrum, its one peaks row,
// the length rule and inflation of both arrays, and its modification rows against
// peptideSeq and peptideModSeq. A summary of totals, notes and problems by kind goes
// to the output stream.
#pragma once

#include <iosfwd>

namespace vorrel {

// Runs vorrel-check with its command line ("vorrel-check [--help|--version] DB").
// Returns the exit status: 0 when DB has no problem (notes allowed), 1 when it has
// any, 2 when it cannot be read as a database or the command line is wrong; the
// reason for a 2 goes to `err`.
int runCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vorrel
