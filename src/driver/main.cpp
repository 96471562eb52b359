#include <iostream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "driver/terminal_lines.h"
#include "status/program.h"
#include "system/process.h"

int main(int argc, char** argv) {
  vorrel::installLastResort(vorrel::kConverter, vorrel::writeToStandardError);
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
