#include "config/derived.h"

#include <charconv>

#include "base/format.h"
#include "base/gofmt.h"

namespace zi::config {

std::string NameAndHost(std::string_view program, uint64_t host) {
  return std::string(program) + "_" + std::to_string(host);
}

void ClampSampleLengths(int& max_sample_length, int& max_important_sample_length) {
  auto clamp = [](int& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  clamp(max_sample_length);
  clamp(max_important_sample_length);
  if (max_important_sample_length < max_sample_length)
    max_important_sample_length = max_sample_length;
}

ClampedMemory ClampDeadlocksSessionMemory(int kb) {
  if (kb < kMinDeadlocksSessionMemory) {
    return {kMinDeadlocksSessionMemory,
            base::Sprintf(
                "deadlocks: deadlocks-session-memory %d KB was reset to the min allowed %d KB", kb,
                kMinDeadlocksSessionMemory)};
  }
  if (kb > kMaxDeadlocksSessionMemory) {
    return {kMaxDeadlocksSessionMemory,
            base::Sprintf(
                "deadlocks: deadlocks-session-memory %d KB was reset to the max allowed %d KB", kb,
                kMaxDeadlocksSessionMemory)};
  }
  return {kb, std::nullopt};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> ReplaceRunDir(const std::vector<std::string>& items,
                                       std::string_view run_dir) {
  static constexpr std::string_view kRunDir = "{RUNDIR}";
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const size_t at = item.find(kRunDir);
    if (at == std::string::npos) {
      out.push_back(item);
      continue;
    }
    // A path join: empty elements are left out, the rest joined by "/".
    std::string joined;
    for (std::string_view part : {std::string_view(item).substr(0, at), run_dir,
                                  std::string_view(item).substr(at + kRunDir.size())}) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    out.push_back(joined.empty() ? std::string() : CleanPath(joined));
  }
  return out;
}

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Go's strconv.ParseUint for base 10 or 16: the whole text, no sign, no prefix.
base::Result<uint64_t> ParseUint(std::string_view s, int base) {
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, base);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return base::Fail(base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", s),
                      base::ErrorKind::kInvalidArgument);
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars stops at the first character that is not a digit; only a
    // full run of digits is out of range.
    return base::Fail(base::Sprintf("strconv.ParseUint: parsing %q: value out of range", s),
                      base::ErrorKind::kInvalidArgument);
  }
  return v;
}

}  // namespace

std::string CredentialsFilePath(std::string_view path, uint64_t host, std::string_view host_type) {
  std::string out(path);
  ReplaceAll(out, "%h", std::to_string(host));
  ReplaceAll(out, "%t", host_type);
  return out;
}

SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text) {
  SampleTextWhitelist out;
  if (text.empty()) return out;
  static constexpr std::string_view kSep = ", ";
  size_t i = 0;
  while (true) {
    const size_t j = text.find(kSep, i);
    const std::string_view item =
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::optional<uint64_t> id;
    if (item.size() != 16) {
      if (auto dec = ParseUint(item, 10); dec && *dec != 0) id = *dec;
    }
    if (!id) {
      auto hex = ParseUint(item, 16);
      if (!hex) {
        out.error = hex.error();
        return out;
      }
      id = *hex;
    }
    out.ids.push_back(*id);
    if (j == std::string_view::npos) break;
    i = j + kSep.size();
  }
  return out;
}

std::string SamplingModeLine(const SamplingMode& mode) {
  if (mode.disable_sampling && mode.dyn_sample_text)
    return "Sampling is disabled by default but can be runtime-enabled";
  if (mode.disable_sampling) return "Sampling is disabled: Samples will not be sent to the API";
  if (mode.disable_sampling_text && mode.dyn_sample_text) {
    return "Sample text is disabled by default but can be runtime-enabled";
  }
  if (mode.disable_sampling_text) {
    return "Sample text is disabled: Samples will have text stripped before they are sent to the "
           "API";
  }
  if (!mode.security_gateway.empty())
    return "Sample text will be sent to Security Gateway at " + mode.security_gateway;
  return "";
}

base::Result<ProfilingRequest> ParseProfiling(std::string_view value) {
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos || value.find('/', slash + 1) != std::string_view::npos) {
    return base::Fail(base::Sprintf("prof: option '%s' isn't type/duration", value),
                      base::ErrorKind::kInvalidArgument);
  }
  ProfilingRequest req;
  req.type = std::string(value.substr(0, slash));
  auto interval = base::ParseDuration(value.substr(slash + 1));
  if (!interval) {
    return base::Fail(
        base::Sprintf("prof: bad duration in option '%s': %v", value, interval.error().message()),
        base::ErrorKind::kInvalidArgument);
  }
  req.interval = *interval;
  static constexpr std::string_view kTypes[] = {"cpu",   "heap",      "block",
                                                "mutex", "goroutine", "threadcreate"};
  for (auto t : kTypes) {
    if (req.type == t) return req;
  }
  return base::Fail(base::Sprintf("prof: bad profile type in option '%s'", value),
                    base::ErrorKind::kInvalidArgument);
}

}  // namespace zi::config
