// The AES block cipher on Windows: CNG (bcrypt) with its AES provider.
//
// The ECB and CBC algorithm providers are opened once per process (handles
// CNG allows on any thread). An AesKey holds one CNG key per chaining mode,
// made on first use in key-object memory of its own, which is wiped when the
// key is destroyed. CNG has no counter mode: AesCtr128 enciphers the counter
// blocks with ECB in runs of 64 blocks and adds them to the data. The chaining
// block of CBC is kept by this file (a copy goes to CNG), so the result does
// not depend on whether CNG writes the IV back. One thread at a time per key.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstring>
#include <new>

#include "zr/os/aes.h"

#include "common/backend.h"

namespace zr::os {

namespace {

constexpr size_t kPiece = size_t{1} << 28;  // whole blocks per CNG call

struct Providers {
  BCRYPT_ALG_HANDLE ecb = nullptr;
  BCRYPT_ALG_HANDLE cbc = nullptr;
  DWORD object_length = 0;
};

BCRYPT_ALG_HANDLE OpenAes(const wchar_t* mode) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0))) return nullptr;
  const ULONG bytes = static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t));
  if (!BCRYPT_SUCCESS(
          BCryptSetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)), bytes, 0))) {
    BCryptCloseAlgorithmProvider(h, 0);
    return nullptr;
  }
  return h;
}

const Providers& GetProviders() {
  static const Providers providers = [] {
    Providers p;
    p.ecb = OpenAes(BCRYPT_CHAIN_MODE_ECB);
    p.cbc = OpenAes(BCRYPT_CHAIN_MODE_CBC);
    DWORD length = 0;
    ULONG got = 0;
    if (p.ecb != nullptr &&
        BCRYPT_SUCCESS(BCryptGetProperty(p.ecb, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length,
                                         &got, 0))) {
      p.object_length = length;
    }
    return p;
  }();
  return providers;
}

struct CngKey {
  BCRYPT_KEY_HANDLE handle = nullptr;
  uint8_t* object = nullptr;
};

}  // namespace

struct AesKey {
  uint8_t raw[32];
  size_t length;
  CngKey ecb;
  CngKey cbc;
};

namespace {

void DestroyCngKey(CngKey* k, DWORD object_length) {
  if (k->handle != nullptr) BCryptDestroyKey(k->handle);
  if (k->object != nullptr) {
    SecureZeroMemory(k->object, object_length);
    delete[] k->object;
  }
  k->handle = nullptr;
  k->object = nullptr;
}

BCRYPT_KEY_HANDLE Handle(AesKey* key, bool cbc) {
  if (key == nullptr) return nullptr;
  CngKey& k = cbc ? key->cbc : key->ecb;
  if (k.handle != nullptr) return k.handle;
  const Providers& p = GetProviders();
  BCRYPT_ALG_HANDLE alg = cbc ? p.cbc : p.ecb;
  if (alg == nullptr || p.object_length == 0) return nullptr;
  k.object = new (std::nothrow) uint8_t[p.object_length];
  if (k.object == nullptr) return nullptr;
  if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(alg, &k.handle, k.object, p.object_length, key->raw,
                                                 static_cast<ULONG>(key->length), 0))) {
    k.handle = nullptr;
    DestroyCngKey(&k, p.object_length);
    return nullptr;
  }
  return k.handle;
}

// One CNG call over whole blocks; iv is a scratch copy CNG may change.
bool Run(BCRYPT_KEY_HANDLE h, bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t bytes) {
  ULONG done = 0;
  NTSTATUS st = encrypt ? BCryptEncrypt(h, const_cast<PUCHAR>(in), static_cast<ULONG>(bytes), nullptr, iv, iv ? 16 : 0,
                                        out, static_cast<ULONG>(bytes), &done, 0)
                        : BCryptDecrypt(h, const_cast<PUCHAR>(in), static_cast<ULONG>(bytes), nullptr, iv, iv ? 16 : 0,
                                        out, static_cast<ULONG>(bytes), &done, 0);
  return BCRYPT_SUCCESS(st) && done == bytes;
}

bool Ecb(AesKey* key, bool encrypt, const uint8_t* in, uint8_t* out, size_t blocks) {
  BCRYPT_KEY_HANDLE h = Handle(key, false);
  if (h == nullptr) return false;
  while (blocks > 0) {
    const size_t n = blocks < kPiece ? blocks : kPiece;
    if (!Run(h, encrypt, nullptr, in, out, n * 16)) return false;
    in += n * 16;
    out += n * 16;
    blocks -= n;
  }
  return true;
}

bool Cbc(AesKey* key, bool encrypt, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  BCRYPT_KEY_HANDLE h = Handle(key, true);
  if (h == nullptr) return false;
  while (blocks > 0) {
    const size_t n = blocks < kPiece ? blocks : kPiece;
    uint8_t next[16];
    if (!encrypt) std::memcpy(next, in + (n - 1) * 16, 16);  // in may be out
    uint8_t scratch[16];
    std::memcpy(scratch, iv, 16);
    if (!Run(h, encrypt, scratch, in, out, n * 16)) return false;
    if (encrypt) std::memcpy(next, out + (n - 1) * 16, 16);
    std::memcpy(iv, next, 16);
    in += n * 16;
    out += n * 16;
    blocks -= n;
  }
  return true;
}

void Increment128(uint8_t block[16]) {
  for (int i = 15; i >= 0; --i) {
    if (++block[i] != 0) break;
  }
}

}  // namespace

AesKey* AesKeyMake(const uint8_t* key, size_t key_bytes) {
  AesKey* k = new (std::nothrow) AesKey{};
  if (k == nullptr) return nullptr;
  std::memcpy(k->raw, key, key_bytes);
  k->length = key_bytes;
  if (Handle(k, false) == nullptr) {  // refuse a key CNG does not take
    AesKeyDestroy(k);
    return nullptr;
  }
  return k;
}

void AesKeyDestroy(AesKey* key) {
  if (key == nullptr) return;
  const DWORD object_length = GetProviders().object_length;
  DestroyCngKey(&key->ecb, object_length);
  DestroyCngKey(&key->cbc, object_length);
  SecureZeroMemory(key->raw, sizeof key->raw);
  delete key;
}

bool AesEcbEncrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  return Ecb(key, true, in, out, blocks);
}

bool AesEcbDecrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  return Ecb(key, false, in, out, blocks);
}

bool AesCbcEncrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  return Cbc(key, true, iv, in, out, blocks);
}

bool AesCbcDecrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  return Cbc(key, false, iv, in, out, blocks);
}

bool AesCtr128(AesKey* key, const uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t length) {
  constexpr size_t kRun = 64;
  alignas(16) uint8_t stream[kRun * 16];
  uint8_t ctr[16];
  std::memcpy(ctr, counter, 16);
  bool ok = true;
  while (length > 0) {
    const size_t bytes = length < sizeof stream ? length : sizeof stream;
    const size_t blocks = (bytes + 15) / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream + b * 16, ctr, 16);
      Increment128(ctr);
    }
    if (!Ecb(key, true, stream, stream, blocks)) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
    in += bytes;
    out += bytes;
    length -= bytes;
  }
  SecureZeroMemory(stream, sizeof stream);
  return ok;
}

}  // namespace zr::os
