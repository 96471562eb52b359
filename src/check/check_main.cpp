#include <iostream>

#include "check/library_check.h"

int main(int argc, char** argv) { return vorrel::runCheck(argc, argv, std::cout, std::cerr); }
