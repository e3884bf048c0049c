// Database credentials: the credentials map, the credentials file with its
// host:port entries, and the renderings of a map for logs.
//
// A credentials map is text key -> text value; a key that is absent reads as
// empty text. The keys the connection code interprets are host, port, user,
// pass, db, source, source_db, root, sslEnabled, sslMode and sslCA; any other
// key is carried along unchanged.
//
// Thread-safety: the functions are pure; a CredsContainer is immutable after
// NewCredsContainer and may be read from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"

namespace zi::mssql {

using Creds = std::map<std::string, std::string>;

// The value under `key`, or empty text.
const std::string& Get(const Creds& creds, std::string_view key);

// A host and a port; either may be "*", which matches any value.
struct HostPort {
  std::string host;
  std::string port;
  auto operator<=>(const HostPort&) const = default;
};

// The entries of a credentials file.
class CredsContainer {
 public:
  CredsContainer() = default;
  explicit CredsContainer(std::map<HostPort, Creds> credentials)
      : credentials_(std::move(credentials)) {}

  // The entry that matches host and port best: an entry matches when its
  // host equals `host` or either is "*", and likewise for the port; the
  // entry needing the fewest "*" matches wins. A fresh copy; none without a
  // match. Asking for ("", "") finds only the catch-all "*:*".
  std::optional<Creds> GetCredsForHostPort(const HostPort& hp) const;
  size_t Len() const { return credentials_.size(); }
  // One line per entry: "host:port " and the masked rendering of the map.
  std::string String() const;

 private:
  std::map<HostPort, Creds> credentials_;
};

// What reading a credentials file gave: the container is usable (possibly
// empty) even when there is an error.
struct CredsFile {
  CredsContainer container;
  std::optional<base::Error> error;
};

// Reads the credentials file at `path`: an empty path or a blank file gives
// no entries and no error. The content is either one flat JSON object of
// strings (one catch-all entry) or an object of such objects keyed by
// "host:port". Errors: the read error ("open <path>: ..."), "invalid json
// (does not start with '{')", the JSON decoder's message, or "invalid
// host:port %q (%s)" for a bad member name (nothing is kept then).
CredsFile NewCredsContainer(const std::string& path);
// The same for text already read.
CredsFile ParseCredsFile(std::string_view content);

// Splits "host:port" at its last ":". Errors: "unexpected ','", "expected
// ':'" (no ":", or it is first or last), "extra spaces" (host or port empty
// after trimming white space).
base::Result<HostPort> GetHostPortFromBinding(std::string_view text);

// "(k1,k2*,...)": the keys sorted, "*" after each key whose value is empty.
std::string KeyList(const Creds& creds);

// The map as Go's %#v shows it, keys sorted, with the password masked:
// map[string]string{"db":"", "host":"h", "pass":"****"}. An empty password
// shows as "***", so the log never tells a password's length or content.
std::string MaskedRendering(const Creds& creds);

// Removes white space at both ends (Go's strings.TrimSpace for ASCII).
using base::TrimSpace;

}  // namespace zi::mssql
