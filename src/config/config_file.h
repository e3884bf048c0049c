// JSON configuration files as an option source.
//
// A configuration file is one JSON object whose members name options. Values
// are turned into option text the way the agent has always read them (every
// number goes through a double, as JSON readers of dynamically typed languages
// do):
//   "text"          text
//   true / false    "true" / "false"
//   numbers         shortest form, exponent notation when the decimal
//                   exponent is below -4 or at least 6: 10, 0.5, 1e+06
//   null            "<nil>"
//   [1, "a"]        "[1 a]"
//   {"b":1,"a":2}   "map[a:2 b:1]" (keys sorted)
// so that a file giving max-tag-slots as the number 1000000 is refused
// ("1e+06" is not an integer) while the string "1000000" is accepted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zi::config {

// One member of a configuration file: option name and value text.
using ConfigMember = std::pair<std::string, std::string>;

// Parses the content of the file `path` (used in error messages). Members
// come in document order; for a repeated name the last value is kept at the
// first position. Errors: "<path>: <syntax error>" and
// "<path>: configuration is not a JSON object".
base::Result<std::vector<ConfigMember>> ParseConfigFile(std::string_view path,
                                                        std::string_view content);

// How a file's content was obtained.
struct ConfigFileText {
  enum class Status { kRead, kOpenFailed, kReadFailed };
  Status status = Status::kRead;
  std::string text;
  base::Error error{""};  // for kOpenFailed: "open <path>: no such file or directory"
};

// Reads the whole file.
ConfigFileText ReadConfigFileText(const std::string& path);

}  // namespace zi::config
