// The mDNS finder's query builder and answer reader (see mdns.h).
#include "shell/discovery/mdns.h"

#include <cstring>
#include <string_view>

#include "engine/core/text.h"
#include "zr/wire.h"

namespace zr {
namespace {

// Builds the SMB service query and reads answers to it straight from the received bytes.
// ParseMdnsResponse checks the header, steps over a question and passes one shared position
// through the three record sections. Each PTR record's name is decoded separately, since
// compression pointers may lead anywhere in the message, and matching names go to the callback as
// they are met. Hosts found before a malformed record therefore stay reported.
constexpr std::string_view kSmbService = "_smb._tcp.local.";

// Comparing with length - at avoids the overflow that at + count could have, and the first test
// keeps that subtraction from going below zero. With length 40, at 38 and count 4, only 2 bytes
// remain and the result is false.
bool Fits(size_t length, size_t at, size_t count) { return at <= length && count <= length - at; }

// One PTR record's data: an instance of the SMB service gives its host name.
void HandleMdnsRecord(uint16_t type, const uint8_t* message, size_t length, size_t data, size_t data_length,
                      const MdnsHostFound& found) {
  if (type != kDnsTypePtr) return;
  if (!Fits(length, data, data_length) || data_length < 2) return;
  std::string name;
  if (!DecodeDnsName(message, length, data, &name)) return;
  if (!EndsWith(name, kSmbService)) return;
  // The suffix has 16 characters, so the 20 of "PC1._smb._tcp.local." leave "PC1." with its dot.
  if (found) found(name.substr(0, name.size() - kSmbService.size()));
}

// Walks `count` records of one section from *position; false when a record
// runs past the message (the walk ends). *walked counts the records seen.
bool ParseDnsRecords(const uint8_t* message, size_t length, size_t* position, int count, int* walked,
                     const MdnsHostFound& found) {
  for (int i = 0; i < count; ++i) {
    if (!SkipDnsName(message, length, position)) return false;
    // The fixed part after the name is 10 bytes: type 2, class 2, time to live 4 and data length
    // 2, which is why the length is read at offset 8.
    if (!Fits(length, *position, 10)) return false;
    const uint16_t type = wire::LoadBe16(message + *position);
    const size_t data_length = wire::LoadBe16(message + *position + 8);
    const size_t data = *position + 10;
    if (!Fits(length, data, data_length)) return false;
    ++*walked;
    HandleMdnsRecord(type, message, length, data, data_length, found);
    *position = data + data_length;
  }
  return true;
}

}  // namespace

size_t BuildMdnsQuery(uint16_t id, uint8_t* buffer, size_t size) {
  if (!buffer || size < kMdnsQuerySize) return 0;
  // The name takes 17 bytes, then come type 12 (PTR) and class 0x8001, which is class 1 with the
  // unicast-response bit on top. These 21 bytes after the 12-byte header make the 33 of
  // kMdnsQuerySize.
  static constexpr uint8_t kQuestion[] = {4,   '_', 's', 'm', 'b', 4, '_', 't', 'c',  'p', 5,
                                          'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0x80, 1};
  std::memset(buffer, 0, 12);
  buffer[0] = static_cast<uint8_t>(id >> 8);
  buffer[1] = static_cast<uint8_t>(id);
  buffer[5] = 1;  // one question
  std::memcpy(buffer + 12, kQuestion, sizeof(kQuestion));
  return kMdnsQuerySize;
}

bool SkipDnsName(const uint8_t* message, size_t length, size_t* position) {
  size_t at = *position;
  for (;;) {
    if (at >= length) return false;
    const uint8_t b = message[at];
    if (b >= 192) {
      if (!Fits(length, at, 2)) return false;
      *position = at + 2;
      return true;
    }
    if (b == 0) {
      *position = at + 1;
      return true;
    }
    if (!Fits(length, at + 1, b)) return false;
    // b is at least 1 here, so each round moves forward by two or more bytes and the loop must
    // end.
    at += 1 + b;
  }
}

bool DecodeDnsName(const uint8_t* message, size_t length, size_t position, std::string* name) {
  name->clear();
  size_t at = position;
  int pointers = 0;
  // Reaching the cap ends the loop with success and a name cut to 256 characters.
  while (name->size() < kMaxDnsNameChars) {
    if (at >= length) return false;
    const uint8_t b = message[at];
    if (b == 0) return true;
    if ((b & 0xC0) == 0xC0) {
      // A pointer adds no characters, so the length cap alone would not end a ring of pointers;
      // this count does.
      if (!Fits(length, at, 2) || ++pointers > kMaxDnsPointers) return false;
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
      // byte after the header. An offset past the end is caught at the top of the loop.
      at = static_cast<size_t>((b & 0x3F) << 8 | message[at + 1]);
      continue;
    }
    if (!Fits(length, at + 1, b)) return false;
    for (size_t i = 0; i < b && name->size() < kMaxDnsNameChars; ++i)
      name->push_back(static_cast<char>(message[at + 1 + i]));
    if (name->size() < kMaxDnsNameChars) name->push_back('.');
    at += 1 + b;
  }
  return true;
}

int ParseMdnsResponse(const uint8_t* message, size_t length, uint16_t query_id, const MdnsHostFound& found) {
  if (!message || length < 12) return 0;
  if (wire::LoadBe16(message) != query_id) return 0;
  const uint16_t questions = wire::LoadBe16(message + 4);
  if (questions > 1) return 0;
  size_t position = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!SkipDnsName(message, length, &position) || !Fits(length, position, 4)) return 0;
    position += 4;
  }
  int walked = 0;
  for (size_t section = 0; section < 3; ++section) {
    const int count = wire::LoadBe16(message + 6 + 2 * section);
    // The next section starts where this one ends, so once a record is broken the later sections
    // cannot be located.
    if (!ParseDnsRecords(message, length, &position, count, &walked, found)) break;
  }
  return walked;
}

}  // namespace zr
