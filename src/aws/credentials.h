// Where AWS settings come from: credentials, region, profile and endpoint,
// read the way operators expect from the AWS tools.
//
// Credentials, first match wins:
//   1. AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN);
//   2. the profile's section of the shared credentials file
//      (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials);
//   3. the profile's section of the config file (AWS_CONFIG_FILE, default
//      ~/.aws/config; "[default]" or "[profile NAME]").
// The profile is AWS_PROFILE, else "default". Web identity tokens
// (AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN through STS) and the EC2
// instance metadata service are not read yet: an instance that relies on
// them gets the "no AWS credentials found" error.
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
#include <optional>
#include <string>
#include <string_view>

#include "aws/sigv4.h"
#include "base/error.h"

namespace zi::aws {

// The outside world as the loader sees it; tests pass their own.
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The content of a file; nullopt when it does not exist or cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;

  // The process environment and file system.
  static Environment Process();
};

// Sections of an INI-style AWS file: section name -> key (lower case) ->
// value. Indented lines under a key with an empty value (nested settings)
// are skipped. Errors name the file and line.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
base::Result<IniFile> ParseIni(std::string_view text, std::string_view path);

struct Config {
  std::string Profile;
  std::string Region;
  Credentials Creds;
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

}  // namespace zi::aws
