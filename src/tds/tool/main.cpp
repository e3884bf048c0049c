/*
 * Passes the arguments, without the program name, to the tool.
 */
#include <iostream>

#include "tds/tool/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zi::tds::tool::Run(args, std::cout, std::cerr);
}
