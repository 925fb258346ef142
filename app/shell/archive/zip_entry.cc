// Entry names, attributes and times of the UI archive; see zip_entry.h.
#include "shell/archive/zip_entry.h"

#include <ctime>

namespace zr {

std::string SanitizeEntryName(std::string_view stored) {
  std::string name(stored);
  // Each pass applies one rule and starts over, because a removal can bring another rule into
  // play: "C:\x" becomes "\x" and then "x". Every change shortens the name, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    if (name.size() >= 2 && name[1] == ':') {
      name.erase(0, 2);
      changed = true;
      continue;
    }
    if (!name.empty() && (name[0] == '\\' || name[0] == '/')) {
      name.erase(0, 1);
      changed = true;
      continue;
    }
    for (const char* dots : {"\\..\\", "\\../", "/../", "/..\\"}) {
      const size_t at = name.find(dots);
      if (at != std::string::npos) {
        // Drops everything up to and including the matched four characters: in "a/../b/c" the
        // match is at 1, five characters go, and "b/c" remains.
        name.erase(0, at + 4);
        changed = true;
        break;
      }
    }
  }
  if (name.size() > 259) name.resize(259);
  return name;
}

bool IsHostileEntryName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  // Components are compared whole, so "a/.." is hostile but "a..b" is not. The <= lets an empty
  // last component, as in "a/", pass through and end the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

uint32_t EntryAttributes(uint16_t version_made_by, uint32_t external_attributes) {
  // The host is the high byte: 0x0314 gives 3, which takes the Unix branch below.
  const unsigned host = version_made_by >> 8;
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    return external_attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
  }
  uint32_t attributes = kAttrArchive;
  // Shifted down by 16, bit 30 is the directory bit of the Unix mode and bit 23 the owner's write
  // bit. A plain file with mode 0444 therefore becomes archive plus read-only, 0x21.
  if (external_attributes & (1u << 30)) attributes |= kAttrDirectory;
  if (!(external_attributes & (1u << 23))) attributes |= kAttrReadOnly;
  return attributes;
}

uint64_t DosDateTimeToFileTime(uint32_t dos) {
  std::tm tm{};
  // The stored year counts from 1980 and tm_year from 1900, hence the 80. Months are stored from 1
  // but tm_mon starts at 0, and seconds are stored halved, so odd seconds are lost.
  tm.tm_year = static_cast<int>(((dos >> 25) & 0x7F) + 80);
  tm.tm_mon = static_cast<int>(((dos >> 21) & 0x0F)) - 1;
  tm.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((dos >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>((dos & 0x1F) * 2);
  // Leaves it to mktime to work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // A date mktime cannot represent, or one before 1970, becomes the start of 1970.
  if (t < 0) return kUnixEpochFileTime;
  return static_cast<uint64_t>(t) * 10000000ull + kUnixEpochFileTime;
}

bool ReadExtendedTimestamp(const uint8_t* extra, size_t length, EntryTimes* times) {
  size_t at = 0;
  // Four bytes of id and size must be present before they are read. at never passes length,
  // because the block size is checked before at moves over it, so the subtraction cannot wrap.
  while (extra && length - at >= 4 && at < length) {
    const unsigned id = extra[at] | (extra[at + 1] << 8);
    const size_t size = extra[at + 2] | (extra[at + 3] << 8);
    at += 4;
    if (size > length - at) return false;  // a block longer than the field
    if (id == 0x5455) {                    // "UT"
      if (size < 1) return false;
      const uint8_t flags = extra[at];
      size_t p = 1;
      uint64_t* fields[3] = {&times->write, &times->access, &times->creation};
      for (int bit = 0; bit < 3; ++bit) {
        // p moves on only for times that are present: with flags 5 the write time is at offset 1
        // and the creation time at offset 5, and the access time keeps its earlier value.
        if (!(flags & (1u << bit))) continue;
        if (size - p < 4) break;  // the central directory's form holds only the first
        const uint8_t* b = extra + at + p;
        *fields[bit] = UnixTimeToFileTime(static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) |
                                          (static_cast<uint32_t>(b[3]) << 24));
        p += 4;
      }
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace zr
