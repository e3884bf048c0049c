// The option registry: every setting of the program is a named option bound
// to a variable, filled from the command line, the environment, JSON
// configuration files and a cloud parameter store, and later from the service
// API, with a fixed precedence. The registry remembers which source set each
// option, prints human and machine-readable usage, and exports the current
// configuration for reporting.
//
// Precedence: a source fills only options that no earlier source set in this
// run. Parse applies, in order: the arguments, the environment (KX_API_TOKEN
// sets api-token), the configuration files (the first file naming an option
// wins), the parameter store; SetMultipleWithSource applies the service API's
// values last. Two names bound to one variable ("h" and "help") count as one
// option for precedence.
//
// Typical use:
//   config::Config cfg;           // fill Name, Version, ConfigFile, ... first
//   cfg.Add(&log_dir, "log-dir", "Directory where ...");
//   cfg.hidden.push_back("secret-thing");
//   cfg.SetProcessArgs(argc, argv);
//   if (auto r = cfg.Parse(); !r) { ...fatal: r.error().message()... }
//
// Parse ends the process (through the exit hook) for the options version,
// build-version, help and help-json. Tests replace the hooks: standard output,
// the exit routine, the environment and the parameter store factory.
//
// Thread-safety: none. The registry is used by the start-up sequence on one
// thread; options are filled before the tasks that read them start.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/kinds.h"
#include "config/option_set.h"
#include "config/parameter_store.h"
#include "config/values.h"

namespace zi::config {

// Source names, as recorded for each option and reported with the configuration.
inline constexpr std::string_view kSourceCmdline = "cmdline";  // process arguments
inline constexpr std::string_view kSourceArgs = "args";        // an argument list given to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";  // parameter store
inline constexpr std::string_view kSourceAPI = "api";      // service API

// One option as reported by CurrentConfig.
struct CurrentOption {
  std::string Value;   // text form
  std::string Source;  // source name, empty when no source set it
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};

using ParameterStoreFactory = std::function<base::Result<std::unique_ptr<ParameterStore>>()>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The record. Set these before the first Init (directly or through Add):
  // the defaults of config-file and parameter-store-prefix are taken then.
  std::string Name;                  // program name, also in the version output
  config::Version Version;           // program version
  std::string Synopsis;              // printed by Usage after "<Name> is "
  std::string ConfigFile;            // comma-separated files; bound to config-file
  std::string EnvPrefix;             // environment names are <EnvPrefix>_<OPTION>
  std::string ParameterStorePrefix;  // comma-separated prefixes; bound to parameter-store-prefix
  std::string BuildVersion;          // one line, printed by build-version
  bool ConfigFileStrict = true;      // bound to config-file-strict

  // Option names left out of usage output unless hidden options are asked for.
  std::vector<std::string> hidden;
  // Option names whose values print as "<sensitive>" and are reported sensitive.
  std::set<std::string> sensitive;

  // Creates the option set with the registry's own options on first use
  // (config-file, config-file-strict, parameter-store-prefix, version,
  // build-version, help, h, help-json; "h" and "build-version" hidden).
  // Always forgets the recorded sources. Safe to call more than once.
  void Init();

  // Registers an option bound to `variable` (see kinds.h for the kinds). The
  // default shown in usage is the variable's text form now. An unsupported
  // variable type or a second option of the same name is a programming error
  // (base::Fault). The variable must outlive the registry.
  template <class T>
  void Add(T* variable, std::string name, std::string usage) {
    auto value = Bind(variable, name);
    AddValue(std::move(name), std::move(usage), std::move(value));
  }
  // Registers an option with a ready-made binding.
  void AddValue(std::string name, std::string usage, std::unique_ptr<OptionValue> value);

  // The process arguments, without the program name, for Parse().
  void SetProcessArgs(std::vector<std::string> args) { process_args_ = std::move(args); }
  void SetProcessArgs(int argc, const char* const* argv);

  // Fills every option: Parse() reads the process arguments (source
  // "cmdline"), Parse(args) the given list (source "args"). Errors: a bad
  // environment prefix, command-line errors (option_set.h), configuration
  // file errors (a named file that is missing, or any file that opens but
  // cannot be read, under config-file-strict; without it the unreadable
  // file is skipped with a warning), parameter store errors. Bad values and
  // unknown names in the environment and the parameter store are ignored.
  base::Result<void> Parse();
  base::Result<void> Parse(const std::vector<std::string>& args);

  // Prints usage to standard output; hidden options only when asked for.
  void Usage(bool show_hidden);
  // Prints usage as one JSON object; `indent` re-indents it with two spaces.
  void UsageJSON(bool show_hidden, bool indent);
  // The texts Usage and UsageJSON print.
  std::string UsageText(bool show_hidden) const;
  std::string UsageJSONText(bool show_hidden, bool indent) const;

  // Every option: its text form, source and sensitive mark.
  std::map<std::string, CurrentOption> CurrentConfig() const;

  // Applies option values from `source`, in option-name order, to options no
  // source has set yet. Unknown names and bad values are ignored.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Turns NAME=VALUE environment entries into option values: NAME must start
  // with EnvPrefix and "_"; the rest, lower-cased with "_" turned into "-",
  // is the option name (KX_GET_VARS_SECS -> get-vars-secs).
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // The source that set `name`, empty when none.
  std::string SourceOf(std::string_view name) const;
  bool IsHidden(std::string_view name) const;
  // The option set (absent before Init).
  OptionSet* Options() { return set_.get(); }
  const OptionSet* Options() const { return set_.get(); }

  // Standard output as the registry writes it (usage, version).
  std::ostream& Stdout() { return *stdout_; }
  // Flushes standard output and ends the process through the exit hook.
  [[noreturn]] void Exit(int code);

  // Hooks for the outside world (tests replace them).
  void SetStdout(std::ostream& out) { stdout_ = &out; }
  // Ends the process; the default flushes the log and exits. A hook that
  // returns makes the caller throw base::Fault.
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetEnvironment(std::function<std::vector<std::string>()> environ) {
    environ_ = std::move(environ);
  }
  // Creates the parameter store client when ParameterStorePrefix is not
  // empty. A null client gives the error "failed to create ssm client".
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    store_factory_ = std::move(factory);
  }

 private:
  base::Result<void> ParseList(const std::vector<std::string>& args, std::string_view source);
  base::Result<void> Apply(const std::map<std::string, std::string>& values,
                           std::string_view source);
  void ApplyEnvironment();
  // Reads the files of ConfigFile in order. `warn`: log the warning for a
  // file skipped because it could not be read (off for the early check
  // pass, so the warning appears once).
  base::Result<void> ReadConfigFiles(bool warn = true);
  base::Result<void> ReadConfigFile(const std::string& path, bool warn);
  base::Result<std::unique_ptr<ParameterStore>> NewParameterStore();

  std::unique_ptr<OptionSet> set_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::vector<std::string> process_args_;

  // The registry's own informational options.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;  // also "h"
  bool help_json_ = false;

  std::ostream* stdout_;
  std::function<void(int)> exit_;
  std::function<std::vector<std::string>()> environ_;
  ParameterStoreFactory store_factory_;
};

// The process environment as NAME=VALUE entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace zi::config
