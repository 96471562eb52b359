// How a program of this project ends: one top-level handler and one exit-status rule
// for vorrel and vorrel-check alike.
//
// A run returns its exit status: 0 for success, and for a failure that ends it the
// program's failure status (1 for vorrel; 2 for vorrel-check, whose 1 says that the
// database has problems). Whatever escapes a run as an exception ends it with that
// status too, after one line "NAME: <what>" on standard error ("NAME: out of memory"
// for std::bad_alloc), never with an abort or a core dump.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

namespace vorrel {

struct Program {
  const char* name;  // "vorrel"
  int failureStatus;
};

// Runs `run` and returns its exit status, or, when an exception escapes it, prints
// its line on `err` (after what `out` holds, so that the two read in order) and
// returns program.failureStatus.
int runProgram(const Program& program, std::ostream& out, std::ostream& err,
               const std::function<int()>& run);

// For main(), first of all: where no exception can even be thrown (no memory left for
// a std::bad_alloc), or one escapes a thread, the process ends with "NAME: out of
// memory" or "NAME: internal error: an exception escaped", written by `writeError`
// (the system's own write, which allocates nothing), and program.failureStatus;
// nothing is committed.
void installLastResort(const Program& program, void (*writeError)(std::string_view) noexcept);

}  // namespace vorrel
