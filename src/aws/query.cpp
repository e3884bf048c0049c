/*
 * Converts between program values and protocol text: XML into an element tree, parameters into a
 * form body, and times to and from ISO-8601. ParseXml hands the whole text to expat in one call,
 * and the three callbacks share a TreeBuilder whose stack leads from the root to the innermost
 * open element. Nodes hold their children by value, so pointers from the lookup methods last only
 * while the tree is neither altered nor destroyed.
 */
#include "aws/query.h"

#include <expat.h>

#include <chrono>
#include <climits>
#include <cstdio>

#include "aws/sigv4.h"

namespace zi::aws {

const XmlNode* XmlNode::Child(std::string_view child) const {
  for (const auto& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

// An element that is present but empty gives an empty string, which callers can tell from a
// missing one.
std::optional<std::string> XmlNode::ChildText(std::string_view child) const {
  const XmlNode* c = Child(child);
  if (c == nullptr) return std::nullopt;
  return c->text;
}

std::vector<const XmlNode*> XmlNode::Children(std::string_view child) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : children) {
    if (c.name == child) out.push_back(&c);
  }
  return out;
}

// Takes the first match at each step and does not backtrack: if the first "A" lacks a "B", a later
// "A" that has one is not tried. An empty path gives the node itself.
const XmlNode* XmlNode::Find(std::initializer_list<std::string_view> path) const {
  const XmlNode* at = this;
  for (std::string_view step : path) {
    at = at->Child(step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

namespace {

// Nodes are destroyed recursively, so this limit also bounds the call depth when a tree is freed.
// The 64th level is accepted, the 65th stops the parse.
constexpr size_t kMaxDepth = 64;

// The stack holds the open elements. A node's children vector only grows
// while that node is the innermost open element, so the pointers to its
// ancestors stay valid.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  XmlNode root;
  bool have_root = false;
  std::vector<XmlNode*> stack;
  bool too_deep = false;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (b->stack.size() >= kMaxDepth) {
    b->too_deep = true;
    // Makes XML_Parse return an error that cannot be resumed. Expat may still deliver an end
    // callback for an element that was not pushed, which does no harm as the tree is then
    // discarded.
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlNode* node;
  if (b->stack.empty()) {
    b->have_root = true;
    node = &b->root;
  } else {
    b->stack.back()->children.emplace_back();
    node = &b->stack.back()->children.back();
  }
  node->name = name;
  b->stack.push_back(node);
}

void OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (!b->stack.empty()) b->stack.pop_back();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(data);
  // Expat may deliver one run of text in several pieces, so they are appended. Text on both sides
  // of a child is joined: "<a>x<b/>y</a>" gives "xy" for a.
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
}

}  // namespace

base::Result<XmlNode> ParseXml(std::string_view text) {
  // XML_Parse takes its length as an int, so a larger size would not survive the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return base::Fail("XML answer too large", base::ErrorKind::kProtocol);
  }
  TreeBuilder b;
  // Naming the encoding here overrides the one in the document's own declaration.
  b.parser = XML_ParserCreate("UTF-8");
  if (b.parser == nullptr)
    return base::Fail("XML parser: out of memory", base::ErrorKind::kGeneric);
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(b.parser, OnText);
  // The last argument marks the input as final, so a document that breaks off halfway is an error.
  XML_Status st = XML_Parse(b.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  std::string error;
  // Tested first, because stopping the parser also makes XML_Parse fail and would otherwise be
  // reported as bad XML.
  if (b.too_deep) {
    error = "XML answer nests deeper than " + std::to_string(kMaxDepth) + " elements";
  } else if (st != XML_STATUS_OK) {
    error = std::string("XML answer is not well-formed: ") +
            XML_ErrorString(XML_GetErrorCode(b.parser)) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(b.parser));
  } else if (!b.have_root) {
    error = "XML answer has no element";
  }
  // The message is built before this call because the error code and line number are read from the
  // parser.
  XML_ParserFree(b.parser);
  if (!error.empty()) return base::Fail(error, base::ErrorKind::kProtocol);
  return std::move(b.root);
}

std::string FormEncode(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Each pair adds at least '=', so this test finds the first pair correctly even when its key
    // is empty.
    if (!out.empty()) out += '&';
    out += UriEncode(k, false);
    out += '=';
    out += UriEncode(v, false);
  }
  return out;
}

std::string FormatIso8601(base::Time t) {
  // Floor rather than truncation keeps times before 1970 right: half a second before the epoch
  // becomes 23:59:59 of the previous day.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(secs - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

base::Result<base::Time> ParseIso8601(std::string_view text) {
  auto bad = [&] {
    return base::Fail("invalid ISO-8601 time \"" + std::string(text) + "\"",
                      base::ErrorKind::kInvalidArgument);
  };
  size_t pos = 0;
  // Reads exactly n digits and moves pos only on success.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto sep = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d)) return bad();
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!digits(2, h) || !sep(':') || !digits(2, mi) || !sep(':') || !digits(2, s)) return bad();
  std::chrono::nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Nanoseconds per unit of the first fraction digit: ".25" adds 200000000 and 50000000. After
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::chrono::seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !sep(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    // Seconds east of UTC, subtracted at the end: 12:00:00+02:00 gives 7200 and so 10:00:00 UTC.
    offset = std::chrono::seconds(sign * (oh * 3600 + om * 60));
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
  return base::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) +
                    frac - offset);
}

}  // namespace zi::aws
