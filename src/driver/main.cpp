#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "driver/run.h"
#include "driver/terminal_lines.h"
#include "system/process.h"

namespace {

// Reached when an exception cannot be thrown at all: with no memory left even for a
// std::bad_alloc, the runtime ends the program here instead of raising one. Nothing
// is allocated on the way out, and the open transaction is not committed.
[[noreturn]] void stopWithoutMemory() {
  std::string_view text = "vorrel: out of memory\n";
  if (std::current_exception()) {
    try {
      throw;
    } catch (const std::bad_alloc&) {
    } catch (...) {
      text = "vorrel: internal error: an exception escaped\n";
    }
  }
  vorrel::writeToStandardError(text);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(stopWithoutMemory);
  // A progress reader that goes away (`vorrel ... | head`) or a file-size limit costs
  // the progress text, not the conversion, and a database write that fails so stops
  // the run with its message.
  vorrel::prepareStandardStreams();
  vorrel::endAtOnceOnInterrupt();
  const std::vector<std::string> arguments = vorrel::commandLine(argc, argv);
  std::vector<const char*> words;
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  vorrel::TerminalLines streams(std::cout, std::cerr,
                                vorrel::standardStreamsShareATerminal());
  return vorrel::runConversion(static_cast<int>(words.size()), words.data(), streams.out(),
                               streams.err());
}
