// One conversion run, from the command line to the exit status.
#pragma once

#include <iosfwd>

#include "status/program.h"

namespace vorrel {

// The converter: every failure ends it with status 1.
inline constexpr Program kConverter{"vorrel", 1};

// Converts the library named by argv[1] into the database named by argv[2].
// Progress and statement errors go to `out`, the usage line and fatal errors to
// `err`. Returns the exit status: 0 when every spectrum and the commit were written,
// durably, 1 otherwise.
int runConversion(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vorrel
