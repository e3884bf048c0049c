#include "config/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zi::config {

void ProcessExit(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zi::config
