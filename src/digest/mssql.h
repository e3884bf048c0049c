// The agent's entry to the digest normaliser: digest::Digest with the
// switches of the agent's settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zi::digest {

// Digest(query, settings.flags, settings, delimiters, comments).
Result Digest(std::string& query, const Settings& settings,
              std::span<const std::string> delimiters = {}, std::string* comments = nullptr);

// A parameterised batch's text begins with its parameter declaration,
// "(@p1 int,@p2 nvarchar(10))SELECT ...", which would make every batch of the
// same statement digest differently by its parameter types. Returns the text
// after the parenthesis that closes the first one, counting nested ones, when
// the text is longer than 5 bytes and begins with "(@"; otherwise, and when
// the declaration never closes, the whole text.
std::string_view StripParameterDeclaration(std::string_view text);

}  // namespace zi::digest
