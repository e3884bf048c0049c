#include "digest/mssql.h"

namespace zi::digest {

std::atomic<uint32_t> digest_flags{digest::BracketNames | digest::QuotedNames};

digest::Result Digest(std::string& query, std::span<const std::string> delimiters, std::string* comments) {
  return digest::Digest(query, digest_flags.load(std::memory_order_relaxed), delimiters, comments);
}

}  // namespace zi::digest
