// The agent's entry to the digest normaliser: digest::Digest with the
// process-wide flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "digest/digest.h"

namespace zi::digest {

// BracketNames | QuotedNames (0x18); 0x10018 when the option
// digest-hex-in-object-names is false. Set at start-up, read atomically.
extern std::atomic<uint32_t> digest_flags;

// digest::Digest(query, digest_flags, delimiters, comments).
digest::Result Digest(std::string& query, std::span<const std::string> delimiters = {},
                      std::string* comments = nullptr);

}  // namespace zi::digest
