/*
 * Gives a program two nets for failures: runProgram catches what its run throws and returns a
 * status, while the terminate handler covers what no catch can reach. The handler takes no
 * arguments, so installLastResort leaves its data in two globals.
 */
#include "status/program.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <ostream>

namespace vorrel {
namespace {

void sayFailure(const Program& program, std::ostream& out, std::ostream& err,
                std::string_view what) {
  out << std::flush;
  err << program.name << ": " << what << '\n';
}

// What installLastResort was given, for a handler that takes no argument.
const Program* lastResortProgram = nullptr;
void (*lastResortWrite)(std::string_view) noexcept = nullptr;

[[noreturn]] void stopAsLastResort() {
  std::string_view what = "out of memory\n";
  if (std::current_exception()) {
    try {
      // Rethrowing is how the handler learns the type of the exception in flight.
      throw;
    } catch (const std::bad_alloc&) {
    } catch (...) {
      what = "internal error: an exception escaped\n";
    }
  }
  lastResortWrite(lastResortProgram->name);
  lastResortWrite(": ");
  lastResortWrite(what);
  // Ends without running destructors, exit handlers or stream flushes.
  std::_Exit(lastResortProgram->failureStatus);
}

}  // namespace

int runProgram(const Program& program, std::ostream& out, std::ostream& err,
               const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler must come first.
    sayFailure(program, out, err, "out of memory");
  } catch (const std::exception& error) {
    sayFailure(program, out, err, error.what());
  } catch (...) {
    sayFailure(program, out, err, "internal error: an exception escaped");
  }
  return program.failureStatus;
}

void installLastResort(const Program& program, void (*writeError)(std::string_view) noexcept) {
  // Only the address is kept, so `program` must outlive every possible terminate. Both globals are
  // set before the handler that dereferences them is installed.
  lastResortProgram = &program;
  lastResortWrite = writeError;
  std::set_terminate(stopAsLastResort);
}

}  // namespace vorrel
