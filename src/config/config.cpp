#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/format.h"
#include "config/config_file.h"
#include "log/log.h"

extern char** environ;

namespace zi::config {
namespace {

// Splits on "," and drops empty items ("a,,b," names two files).
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (comma > start) out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Config::Config()
    : stdout_(&std::cout),
      exit_([](int code) { log::Exit(code); }),
      environ_(ProcessEnvironment),
      store_factory_([]() -> base::Result<std::unique_ptr<ParameterStore>> { return nullptr; }) {}

Config::~Config() = default;

void Config::Init() {
  if (!set_) {
    set_ = std::make_unique<OptionSet>();
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    hidden.push_back("h");
    hidden.push_back("build-version");
  }
  sources_.clear();
}

void Config::AddValue(std::string name, std::string usage, std::unique_ptr<OptionValue> value) {
  if (!set_) Init();
  set_->Define(std::move(name), std::move(usage), std::move(value));
}

void Config::SetProcessArgs(int argc, const char* const* argv) {
  process_args_.clear();
  for (int i = 1; i < argc; ++i) process_args_.emplace_back(argv[i]);
}

base::Result<void> Config::Parse() { return ParseList(process_args_, kSourceCmdline); }

base::Result<void> Config::Parse(const std::vector<std::string>& args) {
  return ParseList(args, kSourceArgs);
}

base::Result<void> Config::ParseList(const std::vector<std::string>& args,
                                     std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return base::Fail("invalid character in environment prefix: '='",
                      base::ErrorKind::kInvalidArgument);
  }

  // Check every source once before any of them counts, so that a broken
  // command line or configuration file is reported before version or help
  // output. The values stay as the check left them (the parameter store
  // client below depends on a prefix given by any source); only the set
  // marks, the file list and the sources are put back.
  {
    auto saved_marks = set_->Marks();
    const std::string saved_files = ConfigFile;
    auto saved_sources = sources_;
    base::Result<void> check;
    set_->RestoreMarks({});
    if (auto parsed = set_->Parse(args); !parsed) {
      check = std::unexpected(parsed.error());
    } else {
      set_->RestoreMarks({});
      ApplyEnvironment();
      set_->RestoreMarks({});
      check = ReadConfigFiles(/*warn=*/false);  // the real pass below warns
    }
    set_->RestoreMarks(std::move(saved_marks));
    ConfigFile = saved_files;
    sources_ = std::move(saved_sources);
    if (!check) return check;
  }

  std::unique_ptr<ParameterStore> store;
  if (!ParameterStorePrefix.empty()) {
    auto created = NewParameterStore();
    if (!created) return std::unexpected(created.error());
    store = std::move(*created);
  }

  auto parsed = set_->Parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  for (const auto& name : *parsed) sources_[name] = std::string(source);

  if (version_) {
    *stdout_ << Name << " version " << Version.String() << "\n";
    Exit(0);
  }
  if (build_version_) {
    *stdout_ << BuildVersion << "\n";
    Exit(0);
  }

  ApplyEnvironment();

  if (auto r = ReadConfigFiles(); !r) return r;

  if (!ParameterStorePrefix.empty()) {
    if (!store) {
      auto created = NewParameterStore();
      if (!created) return std::unexpected(created.error());
      store = std::move(*created);
    }
    auto values = ReadParameterStore(*store, ParameterStorePrefix);
    if (!values) return std::unexpected(values.error());
    (void)Apply(*values, kSourceAwsps);
  }

  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  }
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return {};
}

base::Result<std::unique_ptr<ParameterStore>> Config::NewParameterStore() {
  auto created = store_factory_();
  if (!created) return std::unexpected(created.error());
  if (!*created) return base::Fail("failed to create ssm client");
  return std::move(*created);
}

base::Result<void> Config::Apply(const std::map<std::string, std::string>& values,
                                 std::string_view source) {
  base::Result<void> last;
  for (const auto& [name, text] : values) {
    if (set_->IsSet(name)) continue;
    if (auto r = set_->Set(name, text); !r) {
      last = r;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

void Config::ApplyEnvironment() { (void)Apply(Normalize(environ_()), kSourceEnviron); }

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    std::string option(name);
    for (char& c : option) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[std::move(option)] = entry.substr(eq + 1);
  }
  return out;
}

base::Result<void> Config::ReadConfigFiles(bool warn) {
  for (const auto& path : SplitList(ConfigFile)) {
    if (auto r = ReadConfigFile(path, warn); !r) return r;
  }
  return {};
}

base::Result<void> Config::ReadConfigFile(const std::string& path, bool warn) {
  ConfigFileText file = ReadConfigFileText(path);
  switch (file.status) {
    case ConfigFileText::Status::kOpenFailed:
      if (set_->IsSet("config-file") && ConfigFileStrict) return std::unexpected(file.error);
      return {};
    case ConfigFileText::Status::kReadFailed:
      // Unlike a missing default file, a file that is there but cannot be
      // read (a directory, an I/O error) is a fault the operator must hear
      // of: the options it holds would silently not apply.
      if (ConfigFileStrict) return std::unexpected(file.error);
      if (warn) log::Warnln("skipping configuration file:", file.error);
      return {};
    case ConfigFileText::Status::kRead:
      break;
  }
  auto members = ParseConfigFile(path, file.text);
  if (!members) return std::unexpected(members.error());
  base::Result<void> first;
  for (const auto& [name, text] : *members) {
    if (set_->Lookup(name) == nullptr || set_->IsSet(name)) continue;
    if (auto r = set_->Set(name, text); !r) {
      if (first) {
        first = base::Fail(path + ": invalid value " + base::Quote(text) + " for " + name + ": " +
                               r.error().message(),
                           base::ErrorKind::kInvalidArgument);
      }
      continue;
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return first;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  if (!set_) Init();
  std::map<std::string, std::string> known;
  set_->VisitAll([&](const Option& opt) {
    if (auto it = values.find(opt.name); it != values.end()) known.emplace(opt.name, it->second);
  });
  (void)Apply(known, source);
}

std::map<std::string, CurrentOption> Config::CurrentConfig() const {
  std::map<std::string, CurrentOption> out;
  if (!set_) return out;
  set_->VisitAll([&](const Option& opt) {
    out.emplace(opt.name, CurrentOption{opt.value->String(), SourceOf(opt.name),
                                        sensitive.contains(opt.name)});
  });
  return out;
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

void Config::Usage(bool show_hidden) {
  Init();
  *stdout_ << UsageText(show_hidden);
  stdout_->flush();
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  *stdout_ << UsageJSONText(show_hidden, indent);
  stdout_->flush();
}

void Config::Exit(int code) {
  stdout_->flush();
  exit_(code);
  throw base::Fault("exit hook returned");
}

}  // namespace zi::config
