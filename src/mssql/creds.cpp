/*
 * Loads database credentials from JSON text, looks them up by host and port, and renders them for
 * logs. Text goes from NewCredsContainer to ParseCredsFile, which tries the flat shape through
 * StringMap first and falls back to one map per name, with GetHostPortFromBinding splitting each
 * name. A failure travels in CredsFile beside an empty container, so a lookup after an error
 * simply finds nothing.
 */
#include "mssql/creds.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_error.h"
#include "config/config_file.h"
#include "tds/connparams.h"

namespace zi::mssql {

namespace {

using Json = nlohmann::json;

// The library keeps signed, unsigned and floating-point numbers as separate kinds; the default
// branch gives them one name.
const char* JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error TypeError(const Json& got, std::string_view want) {
  return base::Error("json: cannot unmarshal " + std::string(JsonKindName(got)) +
                         " into value of type " + std::string(want),
                     base::ErrorKind::kInvalidArgument);
}

// An object whose members are all strings; null reads as empty text.
base::Result<Creds> StringMap(const Json& j, std::string_view type) {
  if (!j.is_object()) return std::unexpected(TypeError(j, type));
  Creds out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    // One member of another type fails the whole map. For the top-level document, that failure is
    // what sends ParseCredsFile on to the host:port shape.
    if (!it->is_string()) return std::unexpected(TypeError(*it, "string"));
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

const std::string& Get(const Creds& creds, std::string_view key) {
  // A static gives the absent case a reference that stays valid. For a present key the reference
  // points into the map, so it must not outlive it.
  static const std::string kEmpty;
  auto it = creds.find(std::string(key));
  return it == creds.end() ? kEmpty : it->second;
}

std::optional<Creds> CredsContainer::GetCredsForHostPort(const HostPort& hp) const {
  const Creds* best = nullptr;
  // Two wildcard matches score 2, the worst possible, so starting at 3 lets any match win.
  int best_score = 3;
  for (const auto& [key, creds] : credentials_) {
    int score = 0;
    if (key.host != hp.host) {
      if (key.host != "*" && hp.host != "*") continue;
      score++;
    }
    if (key.port != hp.port) {
      if (key.port != "*" && hp.port != "*") continue;
      score++;
    }
    // The strict comparison keeps the earlier key on a tie. For h:1433, the entries *:1433 and h:*
    // both score 1, and *:1433 wins because "*" sorts before "h".
    if (score < best_score) {
      best_score = score;
      best = &creds;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string CredsContainer::String() const {
  std::string out;
  for (const auto& [key, creds] : credentials_) {
    out += key.host + ":" + key.port + " " + MaskedRendering(creds) + "\n";
  }
  return out;
}

base::Result<HostPort> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos)
    return base::Fail("unexpected ','", base::ErrorKind::kInvalidArgument);
  // Searching from the end leaves earlier colons in the host: "::1:1433" gives host "::1" and port
  // "1433".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) {
    return base::Fail("expected ':'", base::ErrorKind::kInvalidArgument);
  }
  std::string_view host = TrimSpace(text.substr(0, colon));
  std::string_view port = TrimSpace(text.substr(colon + 1));
  if (host.empty() || port.empty())
    return base::Fail("extra spaces", base::ErrorKind::kInvalidArgument);
  return HostPort{std::string(host), std::string(port)};
}

CredsFile ParseCredsFile(std::string_view content) {
  CredsFile out;
  content = TrimSpace(content);
  if (content.empty()) return out;
  // Text that passes this test and then parses is an object, so StringMap can fail below only
  // because of a member's type.
  if (content.front() != '{') {
    out.error =
        base::Error("invalid json (does not start with '{')", base::ErrorKind::kInvalidArgument);
    return out;
  }
  Json doc;
  try {
    doc = Json::parse(content.begin(), content.end());
  } catch (const Json::exception& e) {
    out.error = base::Error(base::JsonErrorText(e.what()), base::ErrorKind::kInvalidArgument);
    return out;
  }
  // One flat map of strings: a single catch-all entry.
  if (auto flat = StringMap(doc, "map[string]string")) {
    // An empty object adds no entry; a catch-all without values would otherwise match every
    // lookup.
    if (!flat->empty()) out.container = CredsContainer({{HostPort{"*", "*"}, std::move(*flat)}});
    return out;
  }
  // Otherwise "host:port" -> map of strings. Decode everything before
  // keeping anything, so that a bad file yields no entries at all.
  std::map<std::string, Creds> members;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A null member becomes an entry with an empty map. This is reached only when some other
    // member is neither string nor null, because an object of nulls alone already passed as flat.
    if (it->is_null()) {
      members[it.key()];
      continue;
    }
    auto m = StringMap(*it, "map[string]string");
    if (!m) {
      out.error = m.error();
      return out;
    }
    members[it.key()] = std::move(*m);
  }
  std::map<HostPort, Creds> entries;
  for (auto& [name, creds] : members) {
    auto hp = GetHostPortFromBinding(name);
    if (!hp) {
      out.error =
          base::Error(base::Sprintf("invalid host:port %q (%s)", name, hp.error().message()),
                      base::ErrorKind::kInvalidArgument);
      return out;
    }
    // Names that differ only in trimmed spaces share one key, and the later in byte order replaces
    // the earlier: "h:1" overrides "h :1".
    entries[*hp] = std::move(creds);
  }
  out.container = CredsContainer(std::move(entries));
  return out;
}

CredsFile NewCredsContainer(const std::string& path) {
  if (path.empty()) return {};
  config::ConfigFileText text = config::ReadConfigFileText(path);
  if (text.status != config::ConfigFileText::Status::kRead) {
    CredsFile out;
    out.error = text.error;
    return out;
  }
  return ParseCredsFile(text.text);
}

std::string KeyList(const Creds& creds) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : creds) {
    if (!first) out += ",";
    first = false;
    out += k;
    // A set host and an empty pass give "(host,pass*)", which shows what is missing without
    // revealing values.
    if (v.empty()) out += "*";
  }
  return out + ")";
}

std::string MaskedRendering(const Creds& creds) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : creds) {
    if (!first) out += ", ";
    first = false;
    out += tds::GoQuote(k) + ":";
    // Masking goes by this exact key, so another secret key would need its own branch.
    if (k == "pass") {
      out += v.empty() ? "\"***\"" : "\"****\"";
    } else {
      out += tds::GoQuote(v);
    }
  }
  return out + "}";
}

}  // namespace zi::mssql
