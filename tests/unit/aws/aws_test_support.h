// Helpers shared by the AWS tests: an environment made of maps, and the
// query-protocol answers and rules the test AWS endpoint is scripted with.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aws/credentials.h"

namespace zi::aws::testing {

inline constexpr const char* kCwNs = "http://monitoring.amazonaws.com/doc/2010-08-01/";
inline constexpr const char* kRdsNs = "http://rds.amazonaws.com/doc/2014-10-31/";

// Environment variables `vars` and files `files` (path -> content); nothing
// else exists.
inline Environment FakeEnv(std::map<std::string, std::string> vars,
                           std::map<std::string, std::string> files = {}) {
  return Environment{[vars](const std::string& n) -> std::optional<std::string> {
                       auto it = vars.find(n);
                       if (it == vars.end()) return std::nullopt;
                       return it->second;
                     },
                     [files](const std::string& p) -> std::optional<std::string> {
                       auto it = files.find(p);
                       if (it == files.end()) return std::nullopt;
                       return it->second;
                     }};
}

// A query-protocol answer: `result` inside <ActionResult> of <ActionResponse>.
inline std::string Wrap(const std::string& action, const std::string& ns,
                        const std::string& result) {
  return "<?xml version=\"1.0\"?>\n<" + action + "Response xmlns=\"" + ns + "\"><" + action +
         "Result>" + result + "</" + action +
         "Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" + action +
         "Response>";
}

inline nlohmann::json QueryRule(const std::string& action, nlohmann::json match, std::string raw) {
  return {{"action", action}, {"match", std::move(match)}, {"raw", std::move(raw)}};
}

inline nlohmann::json QueryError(const std::string& action, int status, const std::string& code,
                                 const std::string& message) {
  return {
      {"action", action}, {"status", status}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace zi::aws::testing
