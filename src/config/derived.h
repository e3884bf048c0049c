// Settings derived from the parsed options at start-up: clamps, path and
// name rewrites, the sample-text whitelist and the sampling-mode line. Pure
// functions, so every rule can be checked without starting the agent.
//
// Thread-safety: every function is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::config {

// The host type of this agent, used in the credentials file path and by the
// credentials endpoint.
inline constexpr std::string_view kHostType = "mssql";

// Limits of the sample-length options: a value outside 1..63488 becomes
// 63488.
inline constexpr int kMaxSampleLength = 63488;
// Limits of deadlocks-session-memory, in KB.
inline constexpr int kMinDeadlocksSessionMemory = 64;
inline constexpr int kMaxDeadlocksSessionMemory = 524288;

// "<program>_<host>", used for the log file, the system log tag and the lock
// file.
std::string NameAndHost(std::string_view program, uint64_t host);

// Clamps both lengths into 1..63488 (outside values become 63488), then lets
// the important length be no shorter than the ordinary one.
void ClampSampleLengths(int& max_sample_length, int& max_important_sample_length);

// deadlocks-session-memory clamped into 64..524288 KB, with the warning to
// log when the value had to change.
struct ClampedMemory {
  int kb = 0;
  std::optional<std::string> warning;
};
ClampedMemory ClampDeadlocksSessionMemory(int kb);

// Lexical path cleaning as Go's path.Clean: duplicate "/" removed, "." and
// ".." resolved, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

// Each item with its first "{RUNDIR}" replaced by `run_dir` (the text
// before, run_dir and the text after joined as a path and cleaned); items
// without it are kept as they are.
std::vector<std::string> ReplaceRunDir(const std::vector<std::string>& items,
                                       std::string_view run_dir);

// The credentials file path with every "%h" replaced by the host number and
// every "%t" by the host type.
std::string CredentialsFilePath(std::string_view path, uint64_t host, std::string_view host_type);

// The sample-text whitelist: the items of `text` split on ", ". An item whose
// length is not 16 is read as a decimal number first (taken when non-zero);
// otherwise, or when that fails, as hexadecimal. The first item that fails
// ends the list: the identifiers before it are kept and `error` tells why.
// An empty text gives no identifiers and no error.
struct SampleTextWhitelist {
  std::vector<uint64_t> ids;
  std::optional<base::Error> error;
};
SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text);

// The options that decide the sampling-mode announcement.
struct SamplingMode {
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  bool disable_sampling_text = false;
  std::string security_gateway;
};
// The announcement line (first match wins); empty when sampling runs
// normally. The security gateway line ends with its URI.
std::string SamplingModeLine(const SamplingMode& mode);

// A profiling request "type/interval".
struct ProfilingRequest {
  std::string type;
  std::chrono::nanoseconds interval{0};
};
// Errors: "prof: option '<v>' isn't type/duration", "prof: bad duration in
// option '<v>': <why>", "prof: bad profile type in option '<v>'".
base::Result<ProfilingRequest> ParseProfiling(std::string_view value);

}  // namespace zi::config
