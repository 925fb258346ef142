// The gateway's DNS proxy: queries the client sends to the tunnel's DNS
// address are answered from the server's own name resolution.
//
// DnsQuery::Parse reads the query with a bounds check before every byte
// (no compression or extended labels, at most 255 bytes of name). Type A in
// class IN is resolved on a DnsThread of its own (at most 32 at once; more
// are dropped, the client retries); the built-in names "zorvane_server",
// "zorvane-server", "zr_server", "zr-server" (any case, optionally with
// ".localdomain") give the gateway address. AAAA gets an empty NOERROR
// answer at once, PTR and the loopback's reverse name NXDOMAIN, every other
// type or class NOTIMP. Resolved addresses pass the permission filter
// (refused ones read as NXDOMAIN), except names in the cloud service's
// domain. Answers copy the query's question section as received.
//
// The pending table (id -> query) is guarded by the DNS table lock; a
// resolver answers only when the pending query with its id also has its
// name, and only to the client generation that asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zr {

struct DnsQuestion {
  uint16_t id = 0;
  bool recursion_desired = false;
  std::string name;  // dotted, no trailing dot
  uint16_t type = 0;
  uint16_t klass = 0;
  std::vector<uint8_t> question;  // the question section as received (name, type, class)
};

// Parses a DNS query; false when it is no well-formed single-name query.
bool ParseDnsQuestion(const uint8_t* payload, size_t length, DnsQuestion* out);

// The answer to `q`: rcode 0/3/4; with address != 0 one A record (TTL 21518).
std::vector<uint8_t> BuildDnsReply(const DnsQuestion& q, uint8_t rcode, uint32_t address);

inline constexpr uint8_t kDnsNoError = 0;
inline constexpr uint8_t kDnsNameError = 3;
inline constexpr uint8_t kDnsNotImplemented = 4;

}  // namespace zr
