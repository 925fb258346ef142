// Formatting helpers over FormatString; random digits from RandomBytes by
// rejection sampling (bytes 252..255 are drawn again, so each of 1..9 is
// equally likely).
#include "engine/core/format.h"

#include "engine/core/random.h"
#include "engine/core/text.h"

namespace zr {

// Turns byte counts and durations into short display text, draws random decimal numbers without
// zeros, and cuts a hexadecimal XOR to a given width. The functions share no state. Byte units are
// decimal and fractions are cut, not rounded: 1234567 gives "1.23M" and 12345678 gives "12.3M".
std::string FormatBytes(int64_t count) {
  if (count < 0) return FormatString("%d", static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(count))));
  const long long c = count;
  if (c < 1000) return FormatString("%lld", c);
  if (c < 1000000) return FormatString("%lldK", c / 1000);
  if (c < 10000000) return FormatString("%lld.%02lldM", c / 1000000, (c % 1000000) / 10000);
  if (c < 100000000) return FormatString("%lld.%lldM", c / 1000000, (c % 1000000) / 100000);
  if (c < 1000000000) return FormatString("%lldM", c / 1000000);
  return FormatString("%lld.%02lldG", c / 1000000000, (c % 1000000000) / 10000000);
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) return "invalid";
  const long long s = seconds;
  const long long days = s / 86400;
  // Hours left after whole days: 93784 seconds is 26 hours, less 24, giving "1 days 2:03:04".
  const long long hours = s / 3600 - 24 * days;
  const long long minutes = s / 60 % 60;
  const long long secs = s % 60;
  if (days > 0) return FormatString("%lld days %lld:%02lld:%02lld", days, hours, minutes, secs);
  return FormatString("%lld:%02lld:%02lld", hours, minutes, secs);
}

uint64_t RandomDigits(int n) {
  if (n < 0) n = 0;
  // Nineteen nines still fit in 64 bits; a twentieth digit could overflow.
  if (n > 19) n = 19;
  uint64_t value = 0;
  uint8_t pool[32];
  size_t left = 0;
  for (int i = 0; i < n;) {
    if (left == 0) {
      RandomBytes(sizeof(pool), pool);
      left = sizeof(pool);
    }
    const uint8_t b = pool[--left];
    if (b >= 252) continue;  // 252 = 9 x 28
    value = value * 10 + static_cast<uint64_t>(1 + b % 9);
    ++i;
  }
  return value;
}

std::string XorHexTail(uint32_t a, uint32_t b) {
  const std::string t = FormatString("%X", static_cast<unsigned>(b));
  std::string x = FormatString("%X", static_cast<unsigned>(a ^ b));
  // Keeps as many low digits as b has: 0x12345 and 0xFF give "123BA", cut to "BA". A shorter
  // result isn't padded.
  if (x.size() <= t.size()) return x;
  return x.substr(x.size() - t.size());
}

}  // namespace zr
