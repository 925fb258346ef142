// The AES modes over the platform block cipher (zr/os/aes.h): key schedules,
// single blocks, CBC with the chaining block handed back, GCM's counter mode
// with its 32-bit counter that wraps within the last four bytes, the AES-128
// CBC conveniences and the tunnel payload cipher.
//
// The platform counter mode counts in all 128 bits, so AesCtrCrypt splits a
// run where the low 32 bits wrap and starts the next piece with those bytes
// at zero. Schedules own their platform key and wipe it on destruction; no
// shared state.
#include "engine/crypto/aes.h"

#include <cstring>

#include "zr/os/aes.h"
#include "zr/os/memory.h"

namespace zr {

// Each operation checks the schedule's presence and direction, then passes blocks or a byte run to
// the platform cipher. AesSetEncryptKey makes the platform key, and AesSetDecryptKey builds on it
// and adds the direction flag. A tunnel packet goes from GcmContext::Crypt, which builds J0,
// through AesGcmCtrCrypt, which steps it once, to AesCtrCrypt, which applies the keystream. Init
// has to succeed before Crypt, and both ends must handle packets in the same order, because the
// packet number lives in the context and is not written to the output.
AesKeySchedule::~AesKeySchedule() { Clear(); }

AesKeySchedule::AesKeySchedule(AesKeySchedule&& other) noexcept
    : key(other.key), rounds(other.rounds), decrypt(other.decrypt) {
  // The source gives up the pointer; otherwise both destructors would destroy the same platform
  // key.
  other.key = nullptr;
  other.rounds = 0;
  other.decrypt = false;
}

AesKeySchedule& AesKeySchedule::operator=(AesKeySchedule&& other) noexcept {
  // Without this test a self-move would destroy the key in Clear and then keep nothing.
  if (this != &other) {
    Clear();
    key = other.key;
    rounds = other.rounds;
    decrypt = other.decrypt;
    other.key = nullptr;
    other.rounds = 0;
    other.decrypt = false;
  }
  return *this;
}

void AesKeySchedule::Clear() {
  os::AesKeyDestroy(key);
  key = nullptr;
  rounds = 0;
  decrypt = false;
}

int AesSetEncryptKey(AesKeySchedule* schedule, const uint8_t* key, int key_bits) {
  if (schedule == nullptr) return -1;
  // The old key goes before the arguments are checked, so a failed call leaves an empty schedule,
  // not the previous key.
  schedule->Clear();
  const int rounds = key_bits == 128 ? 10 : key_bits == 192 ? 12 : key_bits == 256 ? 14 : -1;
  if (rounds < 0 || key == nullptr) return -1;
  schedule->key = os::AesKeyCreate(key, static_cast<size_t>(key_bits / 8));
  if (schedule->key == nullptr) return -1;
  schedule->rounds = rounds;
  return rounds;
}

int AesSetDecryptKey(AesKeySchedule* schedule, const uint8_t key[16]) {
  if (AesSetEncryptKey(schedule, key, 128) != 10) return -1;
  // Set only now, because the Clear inside AesSetEncryptKey resets the flag.
  schedule->decrypt = true;
  return 10;
}

bool AesEncryptBlock(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
  if (!schedule.valid() || schedule.decrypt) return false;
  return os::AesEcbEncrypt(schedule.key, in, out, 1);
}

bool AesDecryptBlock(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
  if (!schedule.valid() || !schedule.decrypt) return false;
  return os::AesEcbDecrypt(schedule.key, in, out, 1);
}

int AesCbcEncrypt(const AesKeySchedule& schedule, uint8_t chain[16], uint8_t* data, size_t length) {
  if (!schedule.valid() || schedule.decrypt) return -1;
  // Rounds down: 40 bytes give 2 blocks and the last 8 bytes stay as they are. Below 16 bytes the
  // call succeeds and leaves the chain alone.
  const size_t blocks = length / 16;
  if (blocks == 0) return 0;
  return os::AesCbcEncrypt(schedule.key, chain, data, data, blocks) ? 0 : -1;
}

int AesCbcDecrypt(const AesKeySchedule& schedule, uint8_t chain[16], uint8_t* data, size_t length) {
  if (!schedule.valid() || !schedule.decrypt) return -1;
  const size_t blocks = length / 16;
  if (blocks == 0) return 0;
  return os::AesCbcDecrypt(schedule.key, chain, data, data, blocks) ? 0 : -1;
}

bool AesCtrCrypt(const AesKeySchedule& schedule, const uint8_t counter[16], const uint8_t* in, size_t length,
                 uint8_t* out) {
  if (!schedule.valid() || schedule.decrypt) return false;
  uint8_t block[16];
  std::memcpy(block, counter, 16);
  bool ok = true;
  while (length > 0) {
    const uint32_t low =
        (uint32_t{block[12]} << 24) | (uint32_t{block[13]} << 16) | (uint32_t{block[14]} << 8) | uint32_t{block[15]};
    // Bytes until the low 32 bits would carry into byte 11.
    const uint64_t to_wrap = (uint64_t{0x100000000} - low) * 16;
    const size_t n = static_cast<uint64_t>(length) < to_wrap ? length : static_cast<size_t>(to_wrap);
    // A failure on a later piece leaves the earlier pieces already written to out.
    if (!os::AesCtr128(schedule.key, block, in, out, n)) {
      ok = false;
      break;
    }
    in += n;
    out += n;
    length -= n;
    std::memset(block + 12, 0, 4);  // only reached again after a wrap
  }
  os::SecureWipe(block, sizeof block);
  return ok;
}

bool AesGcmCtrCrypt(const AesKeySchedule& schedule, const uint8_t j0[16], const uint8_t* in, size_t length,
                    uint8_t* out) {
  if (length == 0) return schedule.valid() && !schedule.decrypt;
  uint8_t block[16];
  std::memcpy(block, j0, 16);
  // The carry moves left while a byte turns to zero: 00 00 00 FF becomes 00 00 01 00. Stopping at
  // byte 12 lets FF FF FF FF become zero without touching byte 11.
  for (int i = 15; i >= 12; --i) {  // inc32
    if (++block[i] != 0) break;
  }
  return AesCtrCrypt(schedule, block, in, length, out);
}

void CbcEncryptWithKey(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length) {
  AesKeySchedule schedule;
  if (AesSetEncryptKey(&schedule, key, 128) != 10) return;
  // AesCbcEncrypt overwrites its chain, so it gets a copy of the IV.
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  AesCbcEncrypt(schedule, chain, data, length);
  os::SecureWipe(chain, sizeof chain);
}

void CbcDecryptWithKey(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length) {
  AesKeySchedule schedule;
  if (AesSetDecryptKey(&schedule, key) != 10) return;
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  AesCbcDecrypt(schedule, chain, data, length);
  os::SecureWipe(chain, sizeof chain);
}

std::vector<uint8_t> CbcEncryptCopy(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t length) {
  std::vector<uint8_t> out(data, data + length);
  CbcEncryptWithKey(key, iv, out.data(), out.size());
  return out;
}

bool GcmContext::Init(const uint8_t key[32], const uint8_t nonce_base[8]) {
  // Clearing first means a failed Init leaves no earlier nonce base, output or counter behind.
  Free();
  if (AesSetEncryptKey(&schedule_, key, 256) != 14) return false;
  std::memcpy(nonce_base_, nonce_base, sizeof nonce_base_);
  counter_ = 1;
  return true;
}

void GcmContext::Free() {
  schedule_.Clear();
  os::SecureWipe(nonce_base_, sizeof nonce_base_);
  os::SecureWipe(output_, sizeof output_);
  counter_ = 0;
}

bool GcmContext::Crypt(const uint8_t* in, size_t length) { return Crypt(in, length, output_); }

bool GcmContext::Crypt(const uint8_t* in, size_t length, uint8_t* out) {
  // Null pointers pass only with length 0; such an empty packet still uses up a packet number.
  if (!schedule_.valid() || length > kOutputSize || ((in == nullptr || out == nullptr) && length > 0)) return false;
  uint8_t j0[16];
  std::memcpy(j0, nonce_base_, 8);
  // Low byte first, unlike the block counter behind it: packet 0x0102 gives 02 01 00 00. A full
  // 8192-byte payload is 512 blocks, counted 2 to 513, so the block counter cannot wrap here.
  j0[8] = static_cast<uint8_t>(counter_);
  j0[9] = static_cast<uint8_t>(counter_ >> 8);
  j0[10] = static_cast<uint8_t>(counter_ >> 16);
  j0[11] = static_cast<uint8_t>(counter_ >> 24);
  j0[12] = 0;
  j0[13] = 0;
  j0[14] = 0;
  j0[15] = 1;
  if (!AesGcmCtrCrypt(schedule_, j0, in, length, out)) return false;
  // Raised only after success. Two packets under the same number would share one keystream.
  ++counter_;
  return true;
}

}  // namespace zr
