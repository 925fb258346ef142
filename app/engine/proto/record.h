// Tunnel records: the 32-byte header that carries everything a client and a
// server exchange after the handshake, its two direction layouts, the record
// types, and the encipherment of data (type-64) payloads.
//
// A header is first filled with random bytes and then the fields are written,
// so every byte without a field stays random. Bytes 0..4 have the shape of a
// TLS 1.0 application-data record header (0x17 0x03 0x01, then the big-endian
// length of the remaining 27 header bytes and the payload); readers never
// look at them. All other multi-byte fields are little-endian. The payload
// length and the two argument words sit at different offsets per direction:
//
//   bytes    client to server            server to client
//   8..11    type                        type
//   12..15   sequence (type 64) / random random
//   16..19   payload length (i32)        random (0 in type 17)
//   20..23   argument 1                  payload length (i32)
//   24..27   argument 2                  argument 1
//   28..31   random                      argument 2
//
// Data payloads are enciphered with the sender's GcmContext unless the tunnel
// is plain; both directions of a session use the same key and nonce base, each
// context counting its own packets from 1. Nothing here holds state: the
// writer functions fill caller buffers, the header parser reads a caller's
// bytes. A GcmContext is used by one thread at a time (the session's writer or
// its reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/aes.h"

namespace zr {

// The direction a record travels in; it decides the header layout.
enum class RecordDirection {
  kClientToServer,
  kServerToClient,
};

// The record types of the tunnel protocol.
enum class TunnelRecordType : uint32_t {
  kClientOff = 16,      // client to server: the client turns itself off
  kServerEnd = 17,      // server to client: the server ends the tunnel (argument 1 = reason)
  kKeepAlive = 23,      // both
  kTextMessage = 29,    // server to client: a text, read and discarded
  kIgnored = 30,        // server to client: ignored
  kTextMessage2 = 31,   // server to client: a text, read and discarded
  kSpeedFiller = 32,    // server to client: 1,024 zero bytes
  kSpeedEnd = 33,       // server to client: argument 1 = n, argument 2 = the request's tick
  kData = 64,           // both: one IPv4 packet
  kSpeedRequest = 302,  // client to server: argument 1 = n, argument 2 = tick
  kThrottle = 303,      // client to server: argument 1 = upload limit, argument 2 = download limit
};

inline constexpr size_t kRecordHeaderSize = 32;
// Largest data payload (the output buffer of a GcmContext).
inline constexpr size_t kMaxDataPayload = GcmContext::kOutputSize;
// Payload of the speed-test records 32 and 33.
inline constexpr size_t kSpeedPayloadSize = 1024;
// Types the server's reader accepts.
inline constexpr uint32_t kServerMinType = 15;
inline constexpr uint32_t kServerMaxType = 304;
// Reasons of a type-17 record.
inline constexpr uint32_t kServerEndTerminated = 1;
inline constexpr uint32_t kServerEndTurnedOff = 2;

// The fields of a header as its direction lays them out.
struct RecordHeader {
  uint32_t type = 0;
  int32_t length = 0;  // payload length (signed on the wire)
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;
  uint32_t sequence = 0;  // client to server, type 64 only; otherwise the random bytes there
};

// Byte offsets of the payload length in each direction.
inline constexpr size_t LengthOffset(RecordDirection d) { return d == RecordDirection::kClientToServer ? 16 : 20; }

// Writes a complete header into out[0..31]: random bytes, the TLS-shaped
// prefix and the fields of `h` at the direction's offsets. For a
// client-to-server type-64 record the sequence goes into bytes 12..15; for
// a server-to-client type-17 record bytes 16..19 are zero.
void WriteRecordHeader(RecordDirection direction, const RecordHeader& h, uint8_t out[32]);

// Reads the fields of a header (the caller has 32 bytes).
RecordHeader ParseRecordHeader(RecordDirection direction, const uint8_t in[32]);

// A control record (no payload, or `payload_size` zero bytes) as one buffer.
std::vector<uint8_t> MakeControlRecord(RecordDirection direction, TunnelRecordType type, uint32_t arg1 = 0,
                                       uint32_t arg2 = 0, size_t payload_size = 0);

// Writes a type-64 record for `packet` into out (room for 32 + length bytes):
// the header (with `sequence` when the client writes) followed by the payload,
// enciphered with `send` unless it is null (the plain tunnel). Returns the
// record's size, or 0 when the packet is longer than kMaxDataPayload, out is
// too small, or the context refuses (not initialised).
size_t WriteDataRecord(RecordDirection direction, GcmContext* send, uint32_t sequence, const uint8_t* packet,
                       size_t length, uint8_t* out, size_t out_size);

// The clear bytes of a received type-64 payload: deciphered with `receive`
// into its output buffer, or the payload itself when `receive` is null (plain
// tunnel). Null when the payload is too long or the context refuses. The
// returned bytes stay valid until the context's next use.
const uint8_t* OpenDataPayload(GcmContext* receive, const uint8_t* payload, size_t length);

}  // namespace zr
