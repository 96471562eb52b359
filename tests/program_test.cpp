// The one top-level handler of both programs: whatever a run throws, it ends with one
// line and the program's failure status, never with an abort.
#include "status/program.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "check/library_check.h"
#include "driver/run.h"
#include "legacy/legacy_library.h"

namespace vorrel::testing {
namespace {

TEST(Program, AnExceptionThatEscapesARunEndsItWithOneLineAndTheFailureStatus) {
  // The texts given to LibraryChangedError and std::length_error must come back unchanged as the
  // line. The other two need fixed wording: what() of std::bad_alloc differs between standard
  // libraries, and a thrown int has no what() and slips past a catch of std::exception.
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string line;  // after "NAME: "
  } cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"a changed library",
       [] { throw LibraryChangedError("lib.old: record 2 has other bytes"); },
       "lib.old: record 2 has other bytes"},
      {"a guard", [] { throw std::length_error("peak array too large"); }, "peak array too large"},
      {"no standard exception", [] { throw 7; }, "internal error: an exception escaped"},
  };
  for (const Program& program : {kConverter, kChecker}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", " + c.name);
      std::ostringstream out, err;
      // The run writes an unfinished "1000 " before it throws, so the checks below show that
      // earlier output stays on out as it was and that the message goes to err alone.
      const int status = runProgram(program, out, err, [&] {
        out << "1000 ";
        c.fail();
        // Not reached, as each case throws; it gives the lambda its int result.
        return 0;
      });
      EXPECT_EQ(status, program.failureStatus);
      EXPECT_EQ(out.str(), "1000 ");
      EXPECT_EQ(err.str(), std::string(program.name) + ": " + c.line + "\n");
    }
    // Fresh streams for a run that returns normally: its 1 must come back with nothing added to
    // err.
    std::ostringstream out, err;
    EXPECT_EQ(runProgram(program, out, err, [] { return 1; }), 1) << "a run's own status stays";
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace vorrel::testing
