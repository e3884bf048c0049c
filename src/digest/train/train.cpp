// The training run behind the normaliser's profile-guided build: digests
// every statement of the given files (one per line) the way the agent does,
// so that the instrumented normaliser records which branches real SQL takes.
// Besides the agent's default switches, every fourth statement also runs
// with the collapsing and comment-collecting switches, so that their paths
// are in the profile too. Only run by the build (src/digest/CMakeLists.txt).
//
//   digest_train FILE...
#include <cstdio>
#include <fstream>
#include <string>

#include "digest/digest.h"
#include "digest/mssql.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: digest_train FILE...\n");
    return 2;
  }
  constexpr uint32_t kCollapse =
      zi::digest::CollapseSelectColumns | zi::digest::CollapseUpdateColumns |
      zi::digest::CollapseInsertColumns | zi::digest::CollapseTables | zi::digest::CollectComments;
  const zi::digest::Settings& settings = zi::digest::DefaultSettings();
  const uint32_t flags = settings.flags;
  size_t statements = 0, digest_bytes = 0;
  std::string line, buf, comments;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "digest_train: cannot read %s\n", argv[i]);
      return 1;
    }
    while (std::getline(in, line)) {
      buf = line;
      digest_bytes += zi::digest::Digest(buf, settings).digest.size();
      if (statements % 4 == 0) {
        buf = line;
        digest_bytes +=
            zi::digest::Digest(buf, flags | kCollapse, settings, {}, &comments).digest.size();
      }
      ++statements;
    }
  }
  if (statements == 0) {
    std::fprintf(stderr, "digest_train: no statements\n");
    return 1;
  }
  std::printf("digest_train: %zu statements, %zu digest bytes\n", statements, digest_bytes);
  return 0;
}
