/*
 * Turns environment variables and two INI files into a Config for signing and endpoint lookup.
 * LoadDefaultConfig asks its Environment for variables and file contents, has LoadSharedFiles
 * parse both files, then settles profile, credentials, region and endpoints; the profile comes
 * first because it picks the sections read later. Absent files and sections travel as empty maps
 * and null pointers and end as empty strings, so malformed text or an unknown named profile stops
 * a load, while missing keys or region wait for Config::Check. The shared state is the override
 * map, which Environment::Process consults under a mutex.
 */
#include "aws/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/mutex.h"

namespace zi::aws {

namespace {

// '\r' counts as blank so that CRLF files parse like LF ones: ParseIni splits at '\n' alone and
// leaves the '\r' on the line. The result is a view into the caller's buffer.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An unset variable and one set to the empty string both give "", so callers move on to their next
// source in either case.
std::string Get(const Environment& env, const std::string& name) {
  if (!env.getenv) return "";
  return env.getenv(name).value_or("");
}

// The file named by `override_var`, else ~/.aws/<default_name>; empty
// when it cannot be read.
base::Result<IniFile> LoadFile(const Environment& env, const std::string& override_var,
                               const std::string& default_name, std::string& path) {
  // Set before the read and kept when the read fails, so that later messages can name the file
  // that was looked for.
  path = Get(env, override_var);
  if (path.empty()) {
    const std::string home = Get(env, "HOME");
    if (home.empty()) return IniFile{};
    path = home + "/.aws/" + default_name;
  }
  auto text = env.read_file ? env.read_file(path) : std::nullopt;
  if (!text) return IniFile{};
  return ParseIni(*text, path);
}

// The pointer leads into `ini` and is good only while that map lives and keeps the section.
const std::map<std::string, std::string>* Section(const IniFile& ini, const std::string& name) {
  auto it = ini.find(name);
  return it == ini.end() ? nullptr : &it->second;
}

const std::map<std::string, std::string>* ConfigSection(const IniFile& ini,
                                                        const std::string& profile) {
  // Profile "staging" is looked up as "profile staging", so a bare [staging] in the config file
  // does not count. For "default" the bare header wins, and the two spellings are not merged.
  if (profile != "default") return Section(ini, "profile " + profile);
  const auto* s = Section(ini, "default");
  return s != nullptr ? s : Section(ini, "profile default");
}

// Accepts the null that Section and ConfigSection give for a missing section, so lookups can be
// chained without a check in between.
std::string Value(const std::map<std::string, std::string>* section, const std::string& key) {
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

std::optional<Credentials> FromSection(const std::map<std::string, std::string>* section,
                                       const std::string& source) {
  Credentials c{Value(section, "aws_access_key_id"), Value(section, "aws_secret_access_key"),
                Value(section, "aws_session_token"), source};
  if (!c.HasKeys()) return std::nullopt;
  return c;
}

}  // namespace

namespace {

base::Mutex g_env_mu;  // guards g_env_overrides; takes no other lock
std::map<std::string, std::string>& EnvOverridesLocked() ZI_REQUIRES(g_env_mu) {
  // Allocated on first use and never deleted, so no static destructor can take the map away from a
  // thread that still reads it at exit.
  static auto* overrides = new std::map<std::string, std::string>();
  return *overrides;
}

}  // namespace

base::Result<void> SetProcessEnvOverride(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return base::Fail(std::strerror(EINVAL), base::ErrorKind::kInvalidArgument, EINVAL);
  }
  base::MutexLock lock(g_env_mu);
  // An empty value is stored too and hides the real variable: Process() then returns "", which Get
  // reports like an unset one.
  EnvOverridesLocked()[name] = value;
  return {};
}

Environment Environment::Process() {
  return Environment{[](const std::string& name) -> std::optional<std::string> {
                       {
                         // The returned string is copied while the lock is held. The block ends
                         // before getenv, so the lock covers the override map alone.
                         base::MutexLock lock(g_env_mu);
                         auto& overrides = EnvOverridesLocked();
                         if (auto it = overrides.find(name); it != overrides.end())
                           return it->second;
                       }
                       const char* v = std::getenv(name.c_str());
                       if (v == nullptr) return std::nullopt;
                       return std::string(v);
                     },
                     [](const std::string& path) -> std::optional<std::string> {
                       std::ifstream in(path, std::ios::binary);
                       if (!in) return std::nullopt;
                       std::stringstream ss;
                       // Inserting from an empty file sets failbit on `ss`, which is not tested,
                       // so an empty file gives "" rather than nullopt.
                       ss << in.rdbuf();
                       if (in.bad()) return std::nullopt;
                       return ss.str();
                     }};
}

// Works line by line, carrying the current section and whether the last key had no value. For
// example, "[default]", "region = us-east-1", "s3 =", "  max = 5" gives section "default" with
// region "us-east-1" and s3 ""; the indented line is dropped.
base::Result<IniFile> ParseIni(std::string_view text, std::string_view path) {
  IniFile out;
  std::string section;
  bool in_section = false;
  bool nested_allowed = false;  // the previous key had an empty value
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without '\n' runs to the end of the text; `start` then lands one past size() and
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    std::string_view line = Trim(raw);
    // Skipped before `nested_allowed` can change, so a blank or comment line inside a nested block
    // does not end it. Comments count only at the start of a line: "a = b # c" keeps "b # c" as
    // the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto fail = [&](std::string_view what) {
      return base::Fail(
          std::string(path) + ":" + std::to_string(line_no) + ": " + std::string(what),
          base::ErrorKind::kInvalidArgument);
    };
    if (line.front() == '[') {
      // A lone "[" fails here as well, so size() - 2 below cannot wrap around.
      if (line.back() != ']') return fail("section header without closing ']'");
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      if (section.empty()) return fail("empty section name");
      // Creates the entry even if no setting follows, so HasProfile finds an empty section. A
      // repeated header adds to the same section, where a later duplicate key replaces the earlier
      // value.
      out[section];
      in_section = true;
      nested_allowed = false;
      continue;
    }
    // Taken from `raw`, since `line` has already lost its leading blanks.
    const bool indented = raw.front() == ' ' || raw.front() == '\t';
    // The flag stays set, so the whole indented block is skipped. Indented lines after a key with
    // a value are parsed as ordinary settings.
    if (indented && nested_allowed) continue;  // a nested setting of the key above
    // The first '=' splits the line, so values may hold more of them: "aws_session_token = ab=="
    // keeps "ab==".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected \"key = value\"");
    if (!in_section) return fail("setting outside of any section");
    std::string key = base::AsciiLower(Trim(line.substr(0, eq)));
    if (key.empty()) return fail("empty key");
    std::string value(Trim(line.substr(eq + 1)));
    nested_allowed = value.empty();
    out[section][key] = std::move(value);
  }
  return out;
}

bool SharedFiles::HasProfile(const std::string& name) const {
  return Section(CredentialsIni, name) != nullptr || ConfigSection(ConfigIni, name) != nullptr;
}

std::string SharedFiles::Setting(const std::string& name, const std::string& key) const {
  std::string v = Value(Section(CredentialsIni, name), key);
  // A key present but empty in the credentials file falls through to the config file.
  return v.empty() ? Value(ConfigSection(ConfigIni, name), key) : v;
}

std::optional<Credentials> SharedFiles::StaticKeys(const std::string& name) const {
  if (auto c = FromSection(Section(CredentialsIni, name), CredentialsPath)) return c;
  return FromSection(ConfigSection(ConfigIni, name), ConfigPath);
}

base::Result<SharedFiles> LoadSharedFiles(const Environment& env) {
  SharedFiles f;
  auto creds = LoadFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials", f.CredentialsPath);
  if (!creds) return std::unexpected(creds.error());
  auto config = LoadFile(env, "AWS_CONFIG_FILE", "config", f.ConfigPath);
  if (!config) return std::unexpected(config.error());
  f.CredentialsIni = std::move(*creds);
  f.ConfigIni = std::move(*config);
  return f;
}

std::string Config::EndpointFor(std::string_view service_id,
                                std::string_view endpoint_prefix) const {
  std::string id;
  // Brings the id to the form LoadDefaultConfig uses for its map keys: "CloudWatch Logs" becomes
  // "CLOUDWATCH_LOGS".
  for (char c : service_id) {
    if (c == ' ' || c == '-') {
      id.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      id.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      id.push_back(c);
    }
  }
  if (auto it = EndpointOverrides.find(id); it != EndpointOverrides.end()) return it->second;
  if (auto it = EndpointOverrides.find(""); it != EndpointOverrides.end()) return it->second;
  const std::string suffix = Region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + std::string(endpoint_prefix) + "." + Region + suffix;
}

base::Result<void> Config::Check() const {
  // A Provider is enough by its presence; Retrieve is not called, so its errors appear only when
  // credentials are fetched.
  if (!Creds.HasKeys() && !Provider) {
    return base::Fail(
        "no AWS credentials found: neither AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the "
        "environment nor aws_access_key_id and aws_secret_access_key for profile \"" +
            Profile + "\" in the shared credentials or config file",
        base::ErrorKind::kNotFound);
  }
  if (Region.empty()) {
    return base::Fail(
        "no AWS region configured: set AWS_REGION or AWS_DEFAULT_REGION, or region for profile \"" +
            Profile + "\" in the config file",
        base::ErrorKind::kNotFound);
  }
  return {};
}

base::Result<Config> LoadDefaultConfig(const Environment& env) {
  auto files = LoadSharedFiles(env);
  if (!files) return std::unexpected(files.error());
  return LoadDefaultConfig(env, *files);
}

base::Result<Config> LoadDefaultConfig(const Environment& env, const SharedFiles& files) {
  Config cfg;
  const std::string named_profile = Get(env, "AWS_PROFILE");
  cfg.Profile = named_profile.empty() ? "default" : named_profile;

  cfg.CredentialsFile = files.CredentialsPath;
  cfg.ConfigFile = files.ConfigPath;

  // Only a profile named through AWS_PROFILE must exist; the implied "default" may be missing from
  // both files. This runs before the environment keys are read, so valid keys there do not excuse
  // a wrong name.
  if (!named_profile.empty() && !files.HasProfile(cfg.Profile)) {
    return base::Fail(
        "AWS profile \"" + cfg.Profile + "\" (AWS_PROFILE) not found in " +
            (cfg.CredentialsFile.empty() ? "<no credentials file>" : cfg.CredentialsFile) + " or " +
            (cfg.ConfigFile.empty() ? "<no config file>" : cfg.ConfigFile),
        base::ErrorKind::kNotFound);
  }

  Credentials env_creds{Get(env, "AWS_ACCESS_KEY_ID"), Get(env, "AWS_SECRET_ACCESS_KEY"),
                        Get(env, "AWS_SESSION_TOKEN"), "environment"};
  // The environment's session token is used only together with its keys. Otherwise all three are
  // dropped, because a token does not fit keys that came from a file.
  if (env_creds.HasKeys()) {
    cfg.Creds = std::move(env_creds);
  } else if (auto c = files.StaticKeys(cfg.Profile)) {
    cfg.Creds = std::move(*c);
  }

  cfg.Region = Get(env, "AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = Get(env, "AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) cfg.Region = Value(ConfigSection(files.ConfigIni, cfg.Profile), "region");

  if (std::string all = Get(env, "AWS_ENDPOINT_URL"); !all.empty()) cfg.EndpointOverrides[""] = all;
  // A service missing from this list gets no override of its own; add its id in the form
  // EndpointFor builds.
  for (const char* id : {"SSM", "CLOUDWATCH", "CLOUDWATCH_LOGS", "RDS", "STS"}) {
    if (std::string one = Get(env, std::string("AWS_ENDPOINT_URL_") + id); !one.empty()) {
      cfg.EndpointOverrides[id] = one;
    }
  }
  return cfg;
}

}  // namespace zi::aws
