// The agent's entry to the digest normaliser: digest::Digest with the
// switches of the agent's settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zi::digest {

// Digest(query, settings.flags, settings, delimiters, comments).
Result Digest(std::string& query, const Settings& settings,
              std::span<const std::string> delimiters = {}, std::string* comments = nullptr);

}  // namespace zi::digest
