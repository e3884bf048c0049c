/*
 * Both functions work on the caller's bytes: one digests them in place using the settings' flags,
 * the other returns a view into them without copying.
 */
#include "digest/mssql.h"

namespace zi::digest {

Result Digest(std::string& query, const Settings& settings, std::span<const std::string> delimiters,
              std::string* comments) {
  return Digest(query, settings.flags, settings, delimiters, comments);
}

std::string_view StripParameterDeclaration(std::string_view text) {
  if (text.size() <= 5 || !text.starts_with("(@")) return text;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      // For "(@p decimal(5,2))SELECT 1" depth runs 1, 2, 1, 0, leaving "SELECT 1".
      return text.substr(i + 1);
    }
  }
  return text;
}

}  // namespace zi::digest
