// The set of registered options and the command-line parser.
//
// An OptionSet owns one entry per option name (two names may share one
// variable, such as "h" and "help") and the "set" marks: which options a
// source has already filled in this run. Lower-precedence sources skip marked
// options, so a value is never overwritten by a later, weaker source.
//
// Command-line syntax: "-name" or "--name"; the value follows "=" or is the
// next argument; a bool option given alone means true and takes a value only
// through "="; parsing stops at the first argument that is not an option
// ("-" alone and any text not starting with "-") and after "--". The error
// texts are those operators know from Go programs:
//   bad flag syntax: ---x
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   invalid boolean value "yes" for -x: parse error
//   invalid value "abc" for flag -x: parse error
//
// Thread-safety: none; used during start-up only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/kinds.h"

namespace zi::config {

struct Option {
  std::string name;
  std::string usage;
  std::string default_text;  // the variable's text form when it was registered
  std::unique_ptr<OptionValue> value;
};

class OptionSet {
 public:
  // Registers an option. A second option with the same name is a programming
  // error (base::Fault "flag redefined: <name>").
  void Define(std::string name, std::string usage, std::unique_ptr<OptionValue> value);

  const Option* Lookup(std::string_view name) const;
  // Every option in name order.
  void VisitAll(const std::function<void(const Option&)>& fn) const;

  // Sets an option from text and marks it set. Errors: "no such flag -<name>",
  // or the value's own error ("parse error", "empty list", ...).
  base::Result<void> Set(std::string_view name, std::string_view text);

  // Parses command-line arguments (without the program name). Returns the
  // names of the options it set, in order of appearance (a name may repeat).
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);
  // The arguments left after the last option Parse read.
  const std::vector<std::string>& Args() const { return rest_; }

  // True when the option, or another option bound to the same variable, is
  // marked set.
  bool IsSet(std::string_view name) const;
  const std::set<std::string>& Marks() const { return marks_; }
  void RestoreMarks(std::set<std::string> marks) { marks_ = std::move(marks); }

 private:
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string> marks_;
  std::vector<std::string> rest_;
};

}  // namespace zi::config
