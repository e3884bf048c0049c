// Fuzzes the option sources that read outside text: the command-line parser,
// the environment and the configuration-file reader, over the agent's whole
// catalogue. The first input byte picks the source; the rest is the input
// (NUL-separated arguments or environment entries, or a file's content).
//
// Invariants beyond "no crash, no sanitizer report":
//   - a failed parse leaves an error message that is not empty;
//   - after any input, every option's text form reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalogue.h"
#include "config/config.h"
#include "config/config_file.h"

namespace {

using zi::config::Config;
using zi::config::Option;

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void CheckError(const zi::base::Result<void>& r) {
  if (!r && r.error().message().empty()) std::abort();
}

// Every option's text form must be accepted by the option and come back unchanged.
void CheckRoundTrip(Config& cfg) {
  cfg.Options()->VisitAll([&](const Option& opt) {
    const std::string text = opt.value->String();
    if (text.empty()) return;  // an empty list has no text that reads back
    if (!opt.value->Set(text)) std::abort();
    if (opt.value->String() != text) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  Config cfg;
  zi::config::AgentOptions opts;
  zi::config::SetAgentRecord(cfg, "fuzz");
  cfg.ConfigFile.clear();
  zi::config::RegisterMssqlAgentOptions(cfg, opts.mssql);
  zi::config::RegisterCommonOptions(cfg, opts.common);
  zi::config::RegisterQueryAgentOptions(cfg, opts.query);

  switch (mode) {
    case 0: {
      auto parsed = cfg.Options()->Parse(SplitNul(input));
      if (!parsed) CheckError(std::unexpected(parsed.error()));
      break;
    }
    case 1: {
      for (const auto& [name, text] : cfg.Normalize(SplitNul(input)))
        CheckError(cfg.Options()->Set(name, text));
      break;
    }
    case 2: {
      auto members = zi::config::ParseConfigFile("fuzz.json", input);
      if (!members) {
        CheckError(std::unexpected(members.error()));
        break;
      }
      for (const auto& [name, text] : *members) {
        if (cfg.Options()->Lookup(name) != nullptr) CheckError(cfg.Options()->Set(name, text));
      }
      break;
    }
  }
  CheckRoundTrip(cfg);
  return 0;
}
