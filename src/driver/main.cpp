#include <iostream>

#include "driver/run.h"

int main(int argc, char** argv) {
  return vorrel::runConversion(argc, argv, std::cout, std::cerr);
}
