#include "config/parameter_store.h"

#include <set>

#include "base/format.h"

namespace zi::config {

base::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& store,
                                                                    std::string_view prefixes) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= prefixes.size()) {
    size_t comma = prefixes.find(',', start);
    if (comma == std::string_view::npos) comma = prefixes.size();
    std::string prefix(prefixes.substr(start, comma - start));
    start = comma + 1;
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix.push_back('/');

    std::optional<std::string> token;
    // A store that hands back a token it gave earlier (t1, t2, t1, ...) would
    // otherwise keep start-up listing pages for ever.
    std::set<std::string> seen;
    for (;;) {
      auto reply = store.GetParametersByPath(prefix, true, token);
      if (!reply) return std::unexpected(reply.error());
      if (!reply->has_value()) return base::Fail("unexpected EOF", base::ErrorKind::kProtocol);
      const ParameterPage& page = **reply;
      for (const Parameter& p : page.Parameters) {
        const std::string name = p.Name.value_or("");
        if (name.size() <= prefix.size()) continue;
        std::string option = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
        values.try_emplace(std::move(option), p.Value.value_or(""));
      }
      const std::string next = page.NextToken.value_or("");
      if (next.empty() || (token.has_value() && next == *token)) break;
      if (!seen.insert(next).second) {
        return base::Fail("parameter store listing under " + prefix +
                              " returned continuation token " + base::Quote(next) +
                              " a second time",
                          base::ErrorKind::kProtocol);
      }
      token = next;
    }
  }
  return values;
}

}  // namespace zi::config
