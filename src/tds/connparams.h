// Connection strings: the three syntaxes (URL "sqlserver://...", ODBC
// "odbc:...", ADO "key=value;...") into one key map, and the interpretation
// of that map into the parameters of one connection attempt.
// All functions are pure and thread-safe (the default workstation name is
// read from the host name).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zi::tds {

// The application name sent in the login when the string names none.
inline constexpr std::string_view kDefaultAppName = "zi-tds";

struct ConnectParams {
  uint64_t log_flags = 0;
  uint64_t port = 0;  // 0: none given (1433, or the Browser for an instance)
  std::string host = "localhost";
  std::string instance;
  std::string database;
  std::string user;
  std::string password;
  base::Duration dial_timeout = std::chrono::seconds(15);  // 0: none
  base::Duration conn_timeout{0};                          // per read/write; 0: none
  base::Duration keep_alive = std::chrono::seconds(30);
  bool encrypt = false;
  bool disable_encryption = false;
  bool trust_server_certificate = true;
  std::string certificate;
  std::string host_in_certificate;
  bool host_in_certificate_provided = false;
  std::string server_spn;
  std::string workstation;
  std::string appname = std::string(kDefaultAppName);
  uint8_t type_flags = 0;
  std::string fail_over_partner;
  uint64_t fail_over_port = 0;
  uint16_t packet_size = 4096;
  // The largest single value the client holds; a larger one fails the
  // response instead of growing memory without bound.
  uint64_t max_value_size = uint64_t(64) << 20;
};

using KeyMap = std::map<std::string, std::string>;

// Picks the syntax by prefix and splits the text into lower-case keys.
base::Result<KeyMap> SplitConnectionString(std::string_view text);
base::Result<KeyMap> SplitAdo(std::string_view text);
base::Result<KeyMap> SplitUrl(std::string_view text);
base::Result<KeyMap> SplitOdbc(std::string_view text);  // the text after "odbc:"

// Interprets a key map; the first bad value is the error.
base::Result<ConnectParams> InterpretKeys(const KeyMap& keys);
// SplitConnectionString + InterpretKeys.
base::Result<ConnectParams> ParseConnectParams(std::string_view text);

// Go's strconv texts, used in the error messages above.
//   strconv.ParseUint: parsing "x": invalid syntax | value out of range
//   strconv.ParseBool: parsing "x": invalid syntax
// base 0 accepts the prefixes 0x, 0o, 0b and a leading 0 (octal), and '_'
// between digits.
base::Result<uint64_t> ParseUintGo(std::string_view s, int base, int bits);
base::Result<bool> ParseBoolGo(std::string_view s);
// Go's %q of a text.
std::string GoQuote(std::string_view s);

}  // namespace zi::tds
