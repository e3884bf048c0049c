// The reference normaliser of bench/digest_diff (see normalize_ref.cpp).
#pragma once

#include <span>
#include <string>

#include "digest/digest.h"

namespace zi::digest::reference {

Result Digest(std::string& query, uint32_t flags, std::span<const std::string> delimiters = {},
              std::string* comments = nullptr);
std::string GetVerb(std::string_view digest);

}  // namespace zi::digest::reference
