#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string_view>

#include "driver/run.h"
#include "driver/terminal_lines.h"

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
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(stopWithoutMemory);
  // A progress reader that goes away (`vorrel ... | head`) or a file-size limit costs
  // the progress text, not the conversion: such writes then fail instead of ending the
  // process, and a database write that fails so stops the run with its message.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  vorrel::TerminalLines streams(std::cout, std::cerr,
                                vorrel::TerminalLines::standardStreamsShareATerminal());
  return vorrel::runConversion(argc, argv, streams.out(), streams.err());
}
