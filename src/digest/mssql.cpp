#include "digest/mssql.h"

namespace zi::mssql {

std::atomic<uint32_t> digestFlags{digest::BracketNames | digest::QuotedNames};

digest::Result Digest(std::string& query, std::span<const std::string> delimiters, std::string* comments) {
  return digest::Digest(query, digestFlags.load(std::memory_order_relaxed), delimiters, comments);
}

}  // namespace zi::mssql
