#include "digest/mssql.h"

namespace zi::digest {

Result Digest(std::string& query, const Settings& settings, std::span<const std::string> delimiters,
              std::string* comments) {
  return Digest(query, settings.flags, settings, delimiters, comments);
}

}  // namespace zi::digest
