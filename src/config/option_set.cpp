#include "config/option_set.h"

#include <utility>

#include "base/format.h"

namespace zi::config {
namespace {

base::Result<void> Failf(std::string message) {
  return base::Fail(std::move(message), base::ErrorKind::kInvalidArgument);
}

}  // namespace

void OptionSet::Define(std::string name, std::string usage, std::unique_ptr<OptionValue> value) {
  if (options_.contains(name)) throw base::Fault("flag redefined: " + name);
  Option opt{name, std::move(usage), value->String(), std::move(value)};
  options_.emplace(std::move(name), std::move(opt));
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

void OptionSet::VisitAll(const std::function<void(const Option&)>& fn) const {
  for (const auto& [name, opt] : options_) fn(opt);
}

base::Result<void> OptionSet::Set(std::string_view name, std::string_view text) {
  auto it = options_.find(name);
  if (it == options_.end()) return Failf("no such flag -" + std::string(name));
  auto r = it->second.value->Set(text);
  if (!r) return r;
  marks_.insert(it->first);
  return {};
}

bool OptionSet::IsSet(std::string_view name) const {
  const Option* opt = Lookup(name);
  if (opt == nullptr) return false;
  if (marks_.contains(opt->name)) return true;
  for (const auto& marked : marks_) {
    const Option* other = Lookup(marked);
    if (other != nullptr && other->value->Target() == opt->value->Target()) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> OptionSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> set;
  size_t i = 0;
  rest_.clear();
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Failf("bad flag syntax: " + s).error());
    }
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      return std::unexpected(Failf("flag provided but not defined: -" + name).error());
    }
    OptionValue& v = *it->second.value;
    if (v.IsBoolFlag()) {
      if (has_value) {
        if (auto r = v.Set(value); !r) {
          return std::unexpected(Failf("invalid boolean value " + base::Quote(value) + " for -" +
                                       name + ": " + r.error().message())
                                     .error());
        }
      } else if (auto r = v.Set("true"); !r) {
        return std::unexpected(
            Failf("invalid boolean flag " + name + ": " + r.error().message()).error());
      }
    } else {
      if (!has_value && i + 1 < args.size()) {
        value = args[++i];
        has_value = true;
      }
      if (!has_value) return std::unexpected(Failf("flag needs an argument: -" + name).error());
      if (auto r = v.Set(value); !r) {
        return std::unexpected(Failf("invalid value " + base::Quote(value) + " for flag -" + name +
                                     ": " + r.error().message())
                                   .error());
      }
    }
    marks_.insert(name);
    set.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return set;
}

}  // namespace zi::config
