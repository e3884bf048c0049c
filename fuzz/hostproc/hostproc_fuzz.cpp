// Fuzzes what a container can put in front of the agent: its environ and
// cgroup texts, its socket tables, and the `binding` option text. The first
// input byte picks the parser; the rest is the input.
//
// Invariants beyond "no crash, no sanitizer report":
//   - a container identifier starts with "HN=" (then 12 lower-case hex
//     digits) or "LX=" (then a name without '@', '=', ':' or ','); a failure
//     has a reason text;
//   - every listening row's address that parses gives a bind text that
//     ParseBindings accepts unchanged;
//   - parsed bindings read back from their text form to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostproc/bindings.h"
#include "hostproc/procfs.h"
#include "log/log.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void ContainerId(std::string_view data) {
  // environ and cgroup texts separated by the first 0xff byte.
  size_t cut = data.find('\xff');
  std::string environ(data.substr(0, cut));
  std::string cgroup(cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1));
  static const auto names = zi::hostproc::LocalHostNames("fuzzhost");
  auto id = zi::hostproc::ParseContainerId(
      &environ, cut == std::string_view::npos ? nullptr : &cgroup, names);
  if (!id) {
    Check(!id.error().message().empty());
    return;
  }
  if (id->starts_with("HN=")) {
    Check(id->size() == 15 && IsLowerHex(id->substr(3)));
  } else {
    Check(id->starts_with("LX=") && id->find_first_of("@=:,", 3) == std::string::npos &&
          id->size() > 3);
  }
}

void TcpTable(std::string_view data) {
  for (const auto& row : zi::hostproc::ParseTcpTable("fuzz", data)) {
    auto bind = zi::hostproc::ParseKernelAddress(row.local);
    if (!bind) continue;
    auto b = zi::hostproc::ParseBindings(*bind);
    Check(b && b->bind.size() == 1 && b->bind[0] == *bind);
  }
}

void Bindings(std::string_view data) {
  auto b = zi::hostproc::ParseBindings(data);
  if (!b) return;
  Check(!b->bind.empty());
  auto again = zi::hostproc::ParseBindings(b->String());
  Check(again && *again == *b);
  Check(zi::hostproc::Contains(b, b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zi::log::SetLevel(zi::log::LogLevel::kDisabled);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      ContainerId(input);
      break;
    case 1:
      TcpTable(input);
      break;
    default:
      Bindings(input);
      break;
  }
  return 0;
}
