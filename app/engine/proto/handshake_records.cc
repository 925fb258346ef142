// Building, parsing and enciphering the three handshake records (layouts in
// handshake_records.h). Every field is at a fixed offset inside the 128
// bytes, so parsing needs no length checks beyond the fixed size the callers
// hand over. Key material made here is wiped before the function returns.
#include "engine/proto/handshake_records.h"

#include <cstring>

#include "engine/crypto/aes.h"
#include "engine/crypto/md5.h"
#include "zr/os/memory.h"
#include "zr/wire.h"

namespace zr {
namespace {

// Bytes past the eighth are dropped without an error, so a longer id comes back from GetDeviceId
// cut to 8 characters.
void PutDeviceId(uint8_t* field8, const std::string& id) {
  // NUL-padded: the field was zeroed by the caller; an 8-byte id has no NUL.
  for (size_t i = 0; i < id.size() && i < 8; ++i) field8[i] = static_cast<uint8_t>(id[i]);
}

// The bound of 8 comes before the byte test, so a field without a NUL ends there and the read does
// not run into the proof at offset 24 of a client record.
std::string GetDeviceId(const uint8_t* field8) {
  size_t n = 0;
  while (n < 8 && field8[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field8), n);
}

}  // namespace

// The marker shares the status word with the two rejections: a marker of 0xABCD would make an
// acceptance read as a wrong password.
bool IsUsablePeerCheckMarker(uint32_t marker) {
  return marker != 0 && marker != kStatusWrongPassword && marker != kStatusConfirmDevice;
}

// Decode can yield an empty or an 8-character id, and both fail here; "A1b2-c." passes with
// exactly 7 characters.
bool IsValidDeviceId(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

HandshakeBlock ServerInitRecord::Encode() const {
  // Zeroing the block gives bytes 0..15 and 48..127, which hold no field, a fixed value.
  HandshakeBlock b{};
  std::memcpy(b.data() + 16, nonce.data(), 16);
  std::memcpy(b.data() + 32, challenge.data(), 16);
  return b;
}

ServerInitRecord ServerInitRecord::Decode(const uint8_t in[kHandshakeRecordSize]) {
  ServerInitRecord r;
  std::memcpy(r.nonce.data(), in + 16, 16);
  std::memcpy(r.challenge.data(), in + 32, 16);
  return r;
}

HandshakeBlock ClientInfoRecord::Encode() const {
  HandshakeBlock b{};
  wire::StoreLe32(b.data() + 0, marker);
  wire::StoreLe32(b.data() + 4, version);
  wire::StoreLe32(b.data() + 8, word2);
  wire::StoreLe32(b.data() + 12, flags);
  // Needs the zeroed block: a 3-character id writes bytes 16..18, and the zero at 19 is what ends
  // it for Decode.
  PutDeviceId(b.data() + 16, device_id);
  std::memcpy(b.data() + 24, proof.data(), 16);
  return b;
}

ClientInfoRecord ClientInfoRecord::Decode(const uint8_t in[kHandshakeRecordSize]) {
  ClientInfoRecord r;
  r.marker = wire::LoadLe32(in + 0);
  r.version = wire::LoadLe32(in + 4);
  r.word2 = wire::LoadLe32(in + 8);
  r.flags = wire::LoadLe32(in + 12);
  r.device_id = GetDeviceId(in + 16);
  std::memcpy(r.proof.data(), in + 24, 16);
  return r;
}

HandshakeBlock ServerInfoRecord::Encode() const {
  HandshakeBlock b{};
  wire::StoreLe32(b.data() + 0, status);
  wire::StoreLe32(b.data() + 4, version);
  wire::StoreLe32(b.data() + 8, word2);
  wire::StoreLe32(b.data() + 12, flags);
  // The addresses are already in network order and go through the Net32 helpers; the Le32 pair
  // used for the other words must not be swapped in on one side only.
  wire::StoreNet32(b.data() + 16, client_address);
  wire::StoreNet32(b.data() + 20, server_address);
  wire::StoreNet32(b.data() + 24, netmask);
  b[28] = permission;
  PutDeviceId(b.data() + 32, device_id);
  std::memcpy(b.data() + 64, session_key.data(), 32);
  return b;
}

ServerInfoRecord ServerInfoRecord::Decode(const uint8_t in[kHandshakeRecordSize]) {
  ServerInfoRecord r;
  r.status = wire::LoadLe32(in + 0);
  r.version = wire::LoadLe32(in + 4);
  r.word2 = wire::LoadLe32(in + 8);
  r.flags = wire::LoadLe32(in + 12);
  r.client_address = wire::LoadNet32(in + 16);
  r.server_address = wire::LoadNet32(in + 20);
  r.netmask = wire::LoadNet32(in + 24);
  r.permission = in[28];
  r.device_id = GetDeviceId(in + 32);
  std::memcpy(r.session_key.data(), in + 64, 32);
  return r;
}

HandshakeBlock ServerInfoRecord::EncodeRejection(uint32_t status) {
  // Built directly because Encode on a default record would also send 1831 and 65536 in the
  // version and word2 fields.
  HandshakeBlock b{};
  wire::StoreLe32(b.data(), status);
  return b;
}

void EncipherInfoRecord(const uint8_t key[16], const uint8_t nonce[16], uint8_t block[kHandshakeRecordSize]) {
  // 128 bytes are exactly eight AES blocks, so the ciphertext fits the same buffer without
  // padding.
  CbcEncryptWithKey(key, nonce, block, kHandshakeRecordSize);
}

void DecipherInfoRecord(const uint8_t key[16], const uint8_t nonce[16], uint8_t block[kHandshakeRecordSize]) {
  CbcDecryptWithKey(key, nonce, block, kHandshakeRecordSize);
}

uint32_t FirstWordUnderKey(const uint8_t key[16], const uint8_t nonce[16], const uint8_t block[kHandshakeRecordSize]) {
  uint8_t first[16];
  // In CBC the first clear block depends only on the key, the IV and the first cipher block, so
  // ten trial keys cost ten block decryptions instead of eighty. Working on a copy leaves the
  // record intact for the next key and for the full decipherment.
  std::memcpy(first, block, 16);
  CbcDecryptWithKey(key, nonce, first, 16);
  const uint32_t word = wire::LoadLe32(first);
  os::SecureWipe(first, sizeof first);
  return word;
}

// An empty password still gives a nonzero-looking proof from the MD5 of no bytes, so a caller that
// wants the zero proof must skip this call.
std::array<uint8_t, 16> MakePasswordProof(std::string_view password, const uint8_t challenge[16],
                                          const uint8_t nonce[16]) {
  std::array<uint8_t, 16> key = Md5OfString(password);
  std::array<uint8_t, 16> proof;
  // The nonce is copied because the cipher works in place. With a single block, the proof is AES
  // of nonce XOR challenge, so it changes when either value does.
  std::memcpy(proof.data(), nonce, 16);
  CbcEncryptWithKey(key.data(), challenge, proof.data(), 16);
  os::SecureWipe(key.data(), key.size());
  return proof;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t size) {
  // Differences are collected with OR, so 0x12 against 0x13 leaves bit 0 set whatever follows. The
  // volatile keeps the compiler from ending the loop early; a size of 0 compares equal.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < size; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace zr
