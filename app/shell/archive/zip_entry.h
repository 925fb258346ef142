// What the UI archive's reader makes of an entry's stored fields: its name,
// its Windows attributes and its times. Portable; the minizip reader
// (minizip/zip_extractor.cc) and the fuzzer use it.
//
// Entry names are outside input as far as this code knows: a name that
// could leave the extraction folder ("..", an absolute path, a drive letter)
// is refused outright, before and after the sanitising the reader applies.
// The extra field is walked block by block with every length checked
// against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// Windows file attributes.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrSystem = 0x04;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;

// Windows file times: 100 ns since 1601-01-01 UTC.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// The name after the reader's rules, repeated until none applies: a drive
// ("C:") is dropped, one leading separator is dropped, and a name holding
// "\..\", "\../", "/../" or "/..\" keeps what follows the first of them.
// At most 259 characters.
std::string SanitizeEntryName(std::string_view stored);

// True for a name that could reach outside the folder it is extracted to:
// empty, starting with "/" or "\", a drive letter (second character ":"),
// or a ".." component between any separators.
bool IsHostileEntryName(std::string_view name);

// Attributes from the external attributes by the host system in the high
// byte of version-made-by: hosts 0, 7, 11 and 14 use the MS-DOS bits, every
// other host the Unix mode in the high 16 bits.
uint32_t EntryAttributes(uint16_t version_made_by, uint32_t external_attributes);

// The MS-DOS date and time, taken as local time, as a Windows file time (UTC).
uint64_t DosDateTimeToFileTime(uint32_t dos_date_time);

// A 32-bit Unix time as a Windows file time.
inline uint64_t UnixTimeToFileTime(uint32_t t) { return t * 10000000ull + kUnixEpochFileTime; }

struct EntryTimes {
  uint64_t write = 0;
  uint64_t access = 0;
  uint64_t creation = 0;
};

// Reads an extended-timestamp block ("UT") from a local extra field into
// *times (only the times it holds). False when there is none or it is cut short.
bool ReadExtendedTimestamp(const uint8_t* extra, size_t length, EntryTimes* times);

}  // namespace zr
