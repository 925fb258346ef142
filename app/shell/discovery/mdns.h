// The mDNS finder's DNS-SD question and its answer reader.
//
// The question is one PTR query for "_smb._tcp.local." with the
// unicast-response bit, so responders answer the finder's own port directly
// (the query id is echoed in such answers). An answer is walked section by
// section through a bounds-checked reader: every field is tested against the
// bytes actually received before it is read, and a record that runs past the
// message ends the walk. Names are decoded with a cap on their length (256
// characters) and on the compression pointers followed (kMaxDnsPointers), so
// a pointer to itself or a ring of pointers ends the decoding instead of
// spinning. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zr {

inline constexpr size_t kMdnsQuerySize = 33;
inline constexpr size_t kMaxDnsNameChars = 256;
inline constexpr int kMaxDnsPointers = 32;
inline constexpr uint16_t kDnsTypePtr = 12;

// Writes the 33-byte PTR query with `id` into the buffer; 0 when the buffer
// is smaller than 33 bytes, else 33.
size_t BuildMdnsQuery(uint16_t id, uint8_t* buffer, size_t size);

// Moves *position past the name there. A compression pointer (a byte of 192
// or more) ends the name after its two bytes; false when the name runs past
// the message.
bool SkipDnsName(const uint8_t* message, size_t length, size_t* position);

// Decodes the name at `position`: each label followed by ".", compression
// pointers followed; stops at a zero length byte or after 256 characters.
// False when a label or pointer lies outside the message or more than
// kMaxDnsPointers pointers are met (a pointer loop).
bool DecodeDnsName(const uint8_t* message, size_t length, size_t position, std::string* name);

// Called with the host name of every PTR record that names an
// "_smb._tcp.local." instance: the instance name with its trailing dot.
using MdnsHostFound = std::function<void(const std::string& host_name)>;

// Reads one answer to the query with `query_id`: the id must match and the
// question count be 0 or 1; the questions are skipped and the answer,
// authority and additional records walked. Returns the number of records
// walked (0 for a wrong id or question count).
int ParseMdnsResponse(const uint8_t* message, size_t length, uint16_t query_id, const MdnsHostFound& found);

}  // namespace zr
