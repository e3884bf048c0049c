// The cloud parameter store as an option source.
//
// Options can be kept as parameters under one or more path prefixes
// ("/kestrova/prod,/kestrova/common"); each parameter directly under a prefix
// names an option by the rest of its name. The store itself is reached through
// the ParameterStore interface, so the registry does not depend on any cloud
// SDK and tests use a fake.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::config {

struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

// One reply of a "list parameters by path" call.
struct ParameterPage {
  std::vector<Parameter> Parameters;
  std::optional<std::string> NextToken;
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // Lists the parameters directly under `path` (not recursively), decrypting
  // encrypted values when `with_decryption`. `next_token` continues an earlier
  // listing. An empty optional means the call returned no reply at all.
  virtual base::Result<std::optional<ParameterPage>> GetParametersByPath(
      const std::string& path, bool with_decryption,
      const std::optional<std::string>& next_token) = 0;
};

// Reads every prefix of the comma-separated `prefixes` (empty items skipped),
// in order, into a map of option name to value text. "/" is appended to a
// prefix that does not end with it. Continuation tokens are followed until a
// reply carries none or repeats the one just sent. A parameter whose name is
// not longer than its prefix is skipped; a name already taken from an earlier
// parameter or prefix keeps its first value. Errors: the call's error, or
// "unexpected EOF" for a call without a reply.
base::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& store,
                                                                    std::string_view prefixes);

}  // namespace zi::config
