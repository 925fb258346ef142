// AES for the whole program: the block functions, CBC and GCM's counter mode
// (GCTR of NIST SP 800-38D) over a key schedule, the AES-128 CBC conveniences,
// and the tunnel payload cipher GcmContext.
//
// The block cipher itself is the platform's constant-time implementation
// (OpenSSL libcrypto on Linux, CNG on Windows, behind zr/os/aes.h); this file
// fixes the modes' exact byte layout on top of it. An AesKeySchedule owns
// the platform key and wipes and frees it when destroyed. A schedule (and a
// GcmContext) is used by one thread at a time; the free functions share
// nothing and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zr {

namespace os {
struct AesKey;
}

// An AES key schedule: the platform key plus the round count (10, 12 or 14;
// 0 while no key is set). Move-only; wiped and freed by its destructor or Clear.
struct AesKeySchedule {
  AesKeySchedule() = default;
  ~AesKeySchedule();
  AesKeySchedule(AesKeySchedule&& other) noexcept;
  AesKeySchedule& operator=(AesKeySchedule&& other) noexcept;
  AesKeySchedule(const AesKeySchedule&) = delete;
  AesKeySchedule& operator=(const AesKeySchedule&) = delete;

  bool valid() const { return key != nullptr; }
  void Clear();  // wipes and frees the platform key

  os::AesKey* key = nullptr;
  int rounds = 0;
  bool decrypt = false;  // made by AesSetDecryptKey
};

// Makes an encryption schedule for a 128-, 192- or 256-bit key and stores the
// round count in it. Returns 10, 12 or 14; -1 for any other size or when the
// platform key could not be made (the schedule is then empty).
int AesSetEncryptKey(AesKeySchedule* schedule, const uint8_t* key, int key_bits);

// Makes the decryption schedule of a 128-bit key. Returns 10, or -1.
int AesSetDecryptKey(AesKeySchedule* schedule, const uint8_t key[16]);

// One block under an encryption / decryption schedule; in and out may be the
// same block. False (out untouched) when the schedule is empty or of the
// other direction.
bool AesEncryptBlock(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);
bool AesDecryptBlock(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);

// CBC in place over the whole 16-byte blocks of data (a shorter tail stays as
// it is); `chain` (the IV at the start) becomes the last cipher block.
// Returns 0; -1 (data untouched) when the schedule is empty or of the other
// direction.
int AesCbcEncrypt(const AesKeySchedule& schedule, uint8_t chain[16], uint8_t* data, size_t length);
int AesCbcDecrypt(const AesKeySchedule& schedule, uint8_t chain[16], uint8_t* data, size_t length);

// Counter mode as GCM's GCTR: the counter block's last four bytes are a
// big-endian counter raised by 1 per block that wraps within those four bytes;
// a last partial block uses the leading bytes of its keystream block. The
// caller's counter block is not changed. out may equal in (not otherwise
// overlap). Needs an encryption schedule; false when it has none.
bool AesCtrCrypt(const AesKeySchedule& schedule, const uint8_t counter[16], const uint8_t* in, size_t length,
                 uint8_t* out);

// AesCtrCrypt from inc32(j0), as GCM enciphers; the same call deciphers.
// A length of 0 does nothing.
bool AesGcmCtrCrypt(const AesKeySchedule& schedule, const uint8_t j0[16], const uint8_t* in, size_t length,
                    uint8_t* out);

// AES-128-CBC in place under a fresh schedule that is wiped afterwards; the
// caller's IV is not changed. Whole blocks only (a shorter tail stays).
void CbcEncryptWithKey(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);
void CbcDecryptWithKey(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);
// A copy of the data, enciphered with CbcEncryptWithKey.
std::vector<uint8_t> CbcEncryptCopy(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t length);

// One direction of the tunnel payload cipher (AES-256, GCM's counter mode,
// no tag). Packet n uses J0 = nonce base (8 bytes) || n as 4 little-endian
// bytes || 00 00 00 01 and is enciphered from inc32(J0); enciphering and
// deciphering are the same call. The platform key is made once per session;
// a packet costs no allocation. One thread at a time.
class GcmContext {
 public:
  static constexpr size_t kOutputSize = 8192;

  GcmContext() = default;
  ~GcmContext() { Free(); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  // Copies the nonce base, makes the AES-256 key, sets the counter to 1.
  // False when the platform key could not be made.
  bool Init(const uint8_t key[32], const uint8_t nonce_base[8]);
  // Wipes and frees the key, the nonce base and the output buffer.
  void Free();
  bool initialized() const { return schedule_.valid(); }

  // Enciphers/deciphers one payload (<= kOutputSize bytes) into output() and
  // raises the counter. False (counter unchanged) when not initialised or
  // longer than kOutputSize. `in` may be output() itself, not otherwise inside it.
  bool Crypt(const uint8_t* in, size_t length);
  // The same into `out` (length bytes) instead of output(): `in` may be
  // `out` itself, not otherwise overlap it.
  bool Crypt(const uint8_t* in, size_t length, uint8_t* out);

  const uint8_t* output() const { return output_; }
  uint8_t* output() { return output_; }
  uint32_t counter() const { return counter_; }

 private:
  uint8_t nonce_base_[8] = {};
  uint32_t counter_ = 0;
  alignas(16) uint8_t output_[kOutputSize] = {};
  AesKeySchedule schedule_;
};

}  // namespace zr
