// Where AWS settings come from: credentials, region, profile and endpoint,
// read the way operators expect from the AWS tools.
//
// Credentials, first match wins:
//   1. AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN);
//   2. the profile's section of the shared credentials file
//      (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials);
//   3. the profile's section of the config file (AWS_CONFIG_FILE, default
//      ~/.aws/config; "[default]" or "[profile NAME]").
// The profile is AWS_PROFILE, else "default". LoadDefaultConfig reads only
// these; LoadConfigChain (credential_chain.h) completes the chain (web
// identity, assume-role and credential_process profiles, containers, the
// EC2 instance metadata service) and documents the whole order.
//
// Region: AWS_REGION, AWS_DEFAULT_REGION, then "region" in the profile's
// section of the config file.
//
// Endpoint: AWS_ENDPOINT_URL_<SERVICE> (for example AWS_ENDPOINT_URL_SSM),
// then AWS_ENDPOINT_URL, then the service's public endpoint for the region.
// Tests point every call at a local endpoint this way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/sigv4.h"
#include "base/clock.h"
#include "base/error.h"

namespace zi::aws {

// The outside world as the loader sees it; tests pass their own.
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The content of a file; nullopt when it does not exist or cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;

  // The process environment (under the overrides below) and file system.
  static Environment Process();
};

// Gives `name` the value `value` for every Environment::Process() from now
// on, without touching the process environment: the agent decides this after
// its threads have started, when setenv would race with any thread reading
// the environment (getenv, the C library's own lookups). Errors: a name that
// is empty or holds '=' (EINVAL). Thread-safe.
base::Result<void> SetProcessEnvOverride(const std::string& name, const std::string& value);

// Sections of an INI-style AWS file: section name -> key (lower case) ->
// value. Indented lines under a key with an empty value (nested settings)
// are skipped. Errors name the file and line.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
base::Result<IniFile> ParseIni(std::string_view text, std::string_view path);

// Credentials as a source hands them out, with their expiry.
struct TemporaryCredentials {
  Credentials Creds;
  std::optional<base::Time> Expires;  // nullopt: never
};

// A source of credentials that may change over time (temporary
// credentials refreshed before they expire). Retrieve may be called from
// several threads at once; its errors say why no credentials are at hand.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual base::Result<Credentials> Retrieve() = 0;
  // Where the credentials come from, for messages ("web identity", ...).
  virtual std::string Source() const = 0;
};

// Both shared files as parsed; a file that does not exist is empty.
struct SharedFiles {
  std::string CredentialsPath;  // "" when neither the variable nor HOME names one
  std::string ConfigPath;
  IniFile CredentialsIni;
  IniFile ConfigIni;

  // Whether either file has a section for profile `name` ("[name]" in the
  // credentials file; "[profile name]", or "[default]" for "default", in
  // the config file).
  bool HasProfile(const std::string& name) const;
  // A setting of profile `name`: the credentials file's over the config
  // file's; "" when neither has it.
  std::string Setting(const std::string& name, const std::string& key) const;
  // The profile's aws_access_key_id and aws_secret_access_key (+
  // aws_session_token), both from one file, the credentials file first;
  // Source is that file's path.
  std::optional<Credentials> StaticKeys(const std::string& name) const;
};

// Reads and parses both files. Errors: a file that does not parse.
base::Result<SharedFiles> LoadSharedFiles(const Environment& env);

struct Config {
  std::string Profile;
  std::string Region;
  Credentials Creds;
  // When set, calls sign with what it retrieves instead of Creds; shared by
  // every copy of the configuration, so every client of a session uses one
  // cache of temporary credentials.
  std::shared_ptr<CredentialsProvider> Provider;
  std::string CredentialsFile;  // the paths that were consulted
  std::string ConfigFile;
  // Endpoint overrides: "" (all services) and upper-case service ids.
  std::map<std::string, std::string> EndpointOverrides;

  // Whether calls can be made: the "no AWS credentials found" or "no AWS
  // region configured" error otherwise. Loading does not fail on these, so
  // that a run that never calls AWS is not stopped by them.
  base::Result<void> Check() const;

  // The base URL for a service: its override, else
  // https://<endpoint_prefix>.<region>.amazonaws.com (".com.cn" in China).
  std::string EndpointFor(std::string_view service_id, std::string_view endpoint_prefix) const;
};

// Resolves the whole configuration. Errors: a shared file that does not
// parse, an AWS_PROFILE that neither file has. Missing credentials or region
// show up in Check() (and so in every call).
base::Result<Config> LoadDefaultConfig(const Environment& env);
// The same over files already loaded (LoadSharedFiles).
base::Result<Config> LoadDefaultConfig(const Environment& env, const SharedFiles& files);

}  // namespace zi::aws
