/*
 * Pairs a wall and a steady reading through one shared clock object, and formats wall times by
 * splitting them into whole seconds, broken down in local time, and a nanosecond fraction.
 */
#include "pool/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace zg::pool {

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long seconds = ns / 1000000000;
  long long fraction = ns % 1000000000;
  // Division truncates toward zero, so half a second before the epoch gives 0 and -500000000; this
  // turns it into second -1 plus 500000000 ns.
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&when, &local);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction != 0) {
    char digits[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000, then 005 once
    // trimmed.
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.append("Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is written separately, so both parts must be non-negative: -12600 gives -03:30.
    long a = std::labs(offset);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
    out.append(buf);
  }
  return out;
}

}  // namespace zg::pool
