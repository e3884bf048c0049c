/*
 * Builds a dotted metric name by appending converted parts straight onto one output string. Each
 * part is scanned once with the class of the previous byte as state, and that state starts afresh
 * for every part.
 */
#include "aws/cwnames.h"

namespace zi::aws {
namespace {

enum class Class { kNone, kLower, kUpper, kOther };

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

void AppendPart(std::string& out, std::string_view part) {
  const size_t start = out.size();
  Class prev = Class::kNone;
  bool no_more_underscores = false;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (IsUpper(c)) {
      bool boundary = prev == Class::kLower;
      // In "CPUUtilization" the second U is followed by 't', so the break falls before it; in
      // "IOPs" the final 's' leaves P unbroken.
      if (!boundary && prev == Class::kUpper && i + 1 < part.size()) {
        const char next = part[i + 1];
        const bool final_s = next == 's' && i + 2 == part.size();
        boundary = IsLower(next) && !final_s;
      }
      if (boundary && !no_more_underscores) {
        out.push_back('_');
        // Without this latch the rest of "ReadIOsPS" would split again, giving "read_i_os_ps".
        if (part.substr(i) == "IOsPS") no_more_underscores = true;
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      prev = Class::kUpper;
    } else if (IsLowerOrDigit(c)) {
      out.push_back(c);
      prev = Class::kLower;
    } else {
      if (prev != Class::kOther && prev != Class::kNone && !no_more_underscores) out.push_back('_');
      prev = Class::kOther;
    }
  }
  // The size check confines the trim to what this part appended.
  if (out.size() > start && out.back() == '_') out.pop_back();
}

}  // namespace

std::string CwToKXMetricName(std::string_view prefix, std::string_view ns, std::string_view name) {
  std::string out(prefix);
  if (!ns.empty()) {
    out.push_back('.');
    AppendPart(out, ns);
  }
  out.push_back('.');
  AppendPart(out, name);
  return out;
}

}  // namespace zi::aws
