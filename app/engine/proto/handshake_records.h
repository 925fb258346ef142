// The three 128-byte records that open every tunnel, the handshake marker and
// the handshake status values.
//
//   ServerInitRecord  server -> client, in clear: nonce (16..31), challenge (32..47)
//   ClientInfoRecord  client -> server: marker, 1831, 65536, flags, device id,
//                     password proof
//   ServerInfoRecord  server -> client: status, 1831, 65536, flags, tunnel
//                     addresses, permission code, device id, session key
//
// The two info records are built on zeroed buffers and enciphered in place
// with AES-128-CBC under the 16-byte pairing key, the nonce as IV, no padding.
// Finding PeerCheckMarker in the first word after decipherment proves the key.
// PeerCheckMarker is a deployment value (passed in by the session); it is also the status "accepted" and
// must differ from 0 and the two rejection statuses.
//
// Building and parsing are pure functions on caller buffers; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

inline constexpr size_t kHandshakeRecordSize = 128;
using HandshakeBlock = std::array<uint8_t, kHandshakeRecordSize>;

inline constexpr uint32_t kProtocolVersion = 1831;
inline constexpr uint32_t kProtocolWord2 = 0x10000;

// HandshakeStatus values besides PeerCheckMarker (accepted).
inline constexpr uint32_t kStatusWrongPassword = 0xABCD;
inline constexpr uint32_t kStatusConfirmDevice = 0x6789;

// Client flags word.
inline constexpr uint32_t kClientFlagPlain = 1;      // data payloads in clear
inline constexpr uint32_t kClientFlagNoTimeout = 2;  // no loss time-out for this client
inline constexpr uint32_t kClientFlagCellular = 4;   // the client is on cellular data
// Server flags word.
inline constexpr uint32_t kServerFlagCellular = 4;

// Longest device id (a ShortHashId has 7 characters; the field has 8 bytes).
inline constexpr size_t kMaxDeviceIdLength = 7;

// A marker value the protocol can use: not 0 and neither rejection status.
bool IsUsablePeerCheckMarker(uint32_t marker);

// A device id as a peer may send it: 1..7 of A-Z a-z 0-9 - .
bool IsValidDeviceId(std::string_view id);

struct ServerInitRecord {
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 16> challenge{};  // zero when the server has no password

  HandshakeBlock Encode() const;
  static ServerInitRecord Decode(const uint8_t in[kHandshakeRecordSize]);
};

struct ClientInfoRecord {
  uint32_t marker = 0;
  uint32_t version = kProtocolVersion;
  uint32_t word2 = kProtocolWord2;
  uint32_t flags = 0;
  std::string device_id;            // at most 8 bytes are sent
  std::array<uint8_t, 16> proof{};  // zero without a password

  // The clear 128 bytes.
  HandshakeBlock Encode() const;
  // From clear bytes: the device id is the text up to the first NUL of its 8 bytes.
  static ClientInfoRecord Decode(const uint8_t in[kHandshakeRecordSize]);
};

struct ServerInfoRecord {
  uint32_t status = 0;
  uint32_t version = kProtocolVersion;
  uint32_t word2 = kProtocolWord2;
  uint32_t flags = 0;
  uint32_t client_address = 0;  // network order
  uint32_t server_address = 0;  // network order
  uint32_t netmask = 0;         // network order
  uint8_t permission = 0;       // PermissionMode code 1..6
  std::string device_id;        // at most 8 bytes are sent
  std::array<uint8_t, 32> session_key{};

  HandshakeBlock Encode() const;
  static ServerInfoRecord Decode(const uint8_t in[kHandshakeRecordSize]);
  // A rejection: the status and zeros everywhere else.
  static HandshakeBlock EncodeRejection(uint32_t status);
};

// AES-128-CBC of a whole info record in place under the pairing key with the
// nonce as IV (both directions use the same key and IV).
void EncipherInfoRecord(const uint8_t key[16], const uint8_t nonce[16], uint8_t block[kHandshakeRecordSize]);
void DecipherInfoRecord(const uint8_t key[16], const uint8_t nonce[16], uint8_t block[kHandshakeRecordSize]);

// The first word of a ClientInfoRecord deciphered under `key`: only the first
// cipher block is deciphered (the server tries its paired keys this way).
uint32_t FirstWordUnderKey(const uint8_t key[16], const uint8_t nonce[16], const uint8_t block[kHandshakeRecordSize]);

// The password proof: AES-128-CBC under MD5(password) with the challenge as IV
// over the 16 nonce bytes.
std::array<uint8_t, 16> MakePasswordProof(std::string_view password, const uint8_t challenge[16],
                                          const uint8_t nonce[16]);

// Equality of two byte strings in time independent of where they differ.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace zr
