// The agent's entry routine.
#pragma once

#include <string>

namespace zi::agent {

// One line describing this build: version, build date, compiler and source
// revision, the revision being the last space-separated word.
std::string BuildVersion();

// Registers and parses the options and runs the start-up sequence. Returns
// the process exit status when start-up cannot go on; the informational
// options and fatal errors end the process from inside.
int Main(int argc, char** argv);

}  // namespace zi::agent
