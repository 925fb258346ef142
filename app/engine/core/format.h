// Display formatting of byte counts and durations, random digit numbers, and
// the hexadecimal tail of an XOR. No state; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zr {

// "999", "1K", "1.05M", "12.3M", "123M", "1.05G" (powers of 1000, divisions
// truncate); a negative count prints its low 32 bits as a signed number.
std::string FormatBytes(int64_t count);

// "0:05:07", "2 days 3:04:05"; "invalid" for a negative duration.
std::string FormatDuration(int64_t seconds);

// A number of n decimal digits, each drawn uniformly from 1..9 from the
// program's random source (n is taken as 0..19).
uint64_t RandomDigits(int n);

// The last length("%X" of b) characters of "%X" of (a XOR b), or all of it
// when it is not longer.
std::string XorHexTail(uint32_t a, uint32_t b);

}  // namespace zr
