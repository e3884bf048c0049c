// Tags in block comments: /* app=orders user=jdoe */.
#include "digest/internal.h"

namespace zi::digest::internal {

// Other bytes become one underscore per run, and none is added at the start: "--Foo--Bar 9"
// appends "foo_bar_9". Underscores present in the input are all kept.
void AppendDigestValue(std::string_view in, std::string& out) {
  // Text already in `out` must not count as the start of this value.
  const size_t base = out.size();
  for (unsigned char c : in) {
    if (IsLower(c) || IsDigit(c) || c == '_') {
      out += static_cast<char>(c);
    } else if (IsUpper(c)) {
      out += ToLower(c);
    } else if (out.size() > base && out.back() != '_') {
      out += '_';
    }
  }
}

namespace {

bool IsNameByte(unsigned char c) { return IsWordChar(c) || c == '-' || c == '.'; }

bool Contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && IsSpace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && IsSpace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

}  // namespace

// Finds a separator, walks back for the name and forward for the value. In "app=orders user=jdoe"
// the first separator is at 3 and the value ends at 10, so the next search starts at 11.
void ExtractTags(std::string_view body, std::string_view sep, std::string_view split,
                 const Settings& settings, std::vector<Tag>& tags) {
  if (sep.empty()) return;  // no separator byte: no pair can be recognised
  std::string_view region = body;
  if (!region.empty() && IsSpace(static_cast<unsigned char>(region.back())))
    region.remove_suffix(1);
  size_t g = 0;
  while (g < region.size()) {
    size_t s = region.find_first_of(sep, g);
    // A separator right where the search starts has no name before it and ends the scan; tags
    // found so far stay.
    if (s == std::string_view::npos || s == g) return;
    size_t name_start = s;
    while (name_start > g && IsNameByte(static_cast<unsigned char>(region[name_start - 1])))
      --name_start;
    if (name_start == s) {
      g = s + 1;
      continue;
    }
    bool bracketed = name_start > 0 && region[name_start - 1] == '[';
    // A doubled separator, as in "a==b", is not a pair; both bytes are skipped.
    if (s + 1 < region.size() && Contains(sep, region[s + 1])) {
      g = s + 2;
      continue;
    }
    size_t v_end = split.empty() ? std::string_view::npos : region.find_first_of(split, s + 1);
    if (v_end == std::string_view::npos) v_end = region.size();
    std::string_view value = region.substr(s + 1, v_end - (s + 1));
    // For "[k=v]" the closing bracket belongs to the wrapper, not the value.
    if (bracketed && !value.empty() && value.back() == ']') value.remove_suffix(1);
    if (!value.empty()) {
      std::string name;
      AppendDigestValue(region.substr(name_start, s - name_start), name);
      if (!name.empty() && settings.TagAccepted(name)) {
        value = TrimSpace(value);
        // Peels nested matching quotes. The size test keeps a lone quote from being counted as
        // both ends, which would underflow the length.
        while (value.size() > 1 && value.front() == value.back() &&
               (value.front() == '"' || value.front() == '\'' || value.front() == '`')) {
          value = TrimSpace(value.substr(1, value.size() - 2));
        }
        std::string v;
        AppendDigestValue(value, v);
        if (!v.empty()) tags.push_back(Tag{std::move(name), std::move(v)});
      }
    }
    g = v_end + 1;
  }
}

}  // namespace zi::digest::internal
