#include <csignal>
#include <iostream>

#include "driver/run.h"

int main(int argc, char** argv) {
  // A progress reader that goes away (`vorrel ... | head`) costs the progress text, not
  // the conversion: writes to a closed pipe then fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return vorrel::runConversion(argc, argv, std::cout, std::cerr);
}
