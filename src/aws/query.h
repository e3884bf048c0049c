// Pieces of AWS's query protocol (RDS, CloudWatch, STS): form-encoded
// parameters, XML answers as a small element tree, and the ISO-8601 times
// both directions use.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zi::aws {

// One XML element: its name as written (namespaces are not resolved; AWS
// answers put theirs on the root only), its character data (text of the
// element itself, not of its children) and its child elements in order.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;

  // The first child named `child`, or null.
  const XmlNode* Child(std::string_view child) const;
  // The text of the first child named `child`; nullopt when there is none.
  std::optional<std::string> ChildText(std::string_view child) const;
  // Every child named `child`.
  std::vector<const XmlNode*> Children(std::string_view child) const;
  // Follows a path of child names ("ListMetricsResult", "Metrics"); null
  // when a step is missing.
  const XmlNode* Find(std::initializer_list<std::string_view> path) const;
};

// Parses a whole document. Errors (kProtocol): not well-formed XML, or
// nesting deeper than 64 elements (no AWS answer comes close).
base::Result<XmlNode> ParseXml(std::string_view text);

// Query parameters in the order given.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" with every byte but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string FormEncode(const QueryParams& params);

// "2026-12-14T11:39:00Z" (whole seconds; fractions are cut, as CloudWatch
// takes seconds).
std::string FormatIso8601(base::Time t);
// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". Errors name the
// text (kInvalidArgument).
base::Result<base::Time> ParseIso8601(std::string_view text);

}  // namespace zi::aws
