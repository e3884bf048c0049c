/*
 * Hands the command line to the check and returns its exit status.
 */
#include "agent/tool/check.h"

int main(int argc, char** argv) { return zi::agent::check::Main(argc, argv); }
