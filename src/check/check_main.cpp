/*
 * Sets up the process before touching the arguments, then hands them to runCheck, whose result
 * becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "check/library_check.h"
#include "status/program.h"
#include "system/process.h"

int main(int argc, char** argv) {
  vorrel::installLastResort(vorrel::kChecker, vorrel::writeToStandardError);
  vorrel::prepareStandardStreams();
  vorrel::endAtOnceOnInterrupt();
  const std::vector<std::string> arguments = vorrel::commandLine(argc, argv);
  std::vector<const char*> words;
  // These pointers borrow from `arguments`, which must stay unchanged until runCheck returns.
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  return vorrel::runCheck(static_cast<int>(words.size()), words.data(), std::cout, std::cerr);
}
