// A process whose only task keeps faulting under GoRobust, ten times a
// second on a fake clock, so that the runner gives up and the process ends.
// Each "[robustly]" warning's first line goes to standard output.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "task/robustly.h"

int main() {
  static zi::base::FakeClock clock(zi::base::Time(std::chrono::seconds(1577836800)));
  zi::task::robustly::RunOptions o;
  o.rate_limit = 1;
  o.timeout = std::chrono::seconds(5);
  o.print_stack = true;
  o.clock = &clock;
  o.logger = [](std::string_view text) {
    std::string first(text.substr(0, text.find('\n')));
    std::printf("%s\n", first.c_str());
    std::fflush(stdout);
  };
  zi::task::robustly::GoRobust(
      [] {
        clock.Advance(std::chrono::milliseconds(100));
        throw zi::base::Fault("task fault");
      },
      o);
  for (;;) ::pause();
}
