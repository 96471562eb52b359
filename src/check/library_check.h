// vorrel-check: checks that a library database has the layout vorrel writes.
//
// The file is opened read-only and never written. The check covers the four tables,
// the three indices and the one LibInfo row; for every spectrum, its one peaks row,
// the length rule and inflation of both arrays, and its modification rows against
// peptideSeq and peptideModSeq. A summary of totals, notes and problems by kind goes
// to the output stream. With --source, the same pass compares every spectrum with
// the record of an old-layout library that a conversion writes in its place.
#pragma once

#include <iosfwd>

#include "status/program.h"

namespace vorrel {

// vorrel-check: a failure that keeps it from checking ends it with status 2, since 1
// says that the database has problems.
inline constexpr Program kChecker{"vorrel-check", 2};

// Runs vorrel-check with its command line
// ("vorrel-check [--help|--version] [--source LIBRARY] DB"). Returns the exit
// status: 0 when DB has no problem (notes allowed) and, with a source, holds every
// record of LIBRARY as a conversion writes it and nothing else; 1 when it has a
// problem or a difference; 2 when DB or LIBRARY cannot be read or the command line is
// wrong; the reason for a 2 goes to `err`.
int runCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vorrel
