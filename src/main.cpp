#include "agent/entry.h"

int main(int argc, char** argv) { return zi::agent::Main(argc, argv); }
