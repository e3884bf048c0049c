#include "base/gotime.h"

#include <time.h>

#include <cstdio>

namespace zi::base {
namespace {

std::string Render(Time t, bool utc) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t frac = (t - secs).count();  // 0..999999999 ns
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  if (utc) {
    out += " +0000 UTC";
  } else {
    strftime(zone, sizeof zone, " %z %Z", &tm);
    out += zone;
  }
  return out;
}

}  // namespace

std::string FormatTime(Time t) { return Render(t, false); }
std::string FormatTimeUTC(Time t) { return Render(t, true); }

}  // namespace zi::base
