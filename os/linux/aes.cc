// The AES block cipher on Linux: OpenSSL libcrypto's EVP ciphers (AES-NI or
// its constant-time fallbacks).
//
// An AesKey keeps the raw key and, made on first use, one EVP context per
// mode and direction with the key already expanded; a call only resets the
// IV of its context. Counter mode keeps the provider's own context (see
// CtrProvider), so the hot payload path neither allocates nor expands the
// key again. One thread at a time per key; the raw key and the contexts are
// cleansed when the key is destroyed.
#include "zr/os/aes.h"

#include "common/backend.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <new>

namespace zr::os {

namespace {

enum Mode { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec, kCtr, kModeCount };

}  // namespace

struct AesKey {
  uint8_t raw[32];
  size_t length;
  EVP_CIPHER_CTX* ctx[kModeCount];
  void* ctr;  // the provider's counter-mode context (see CtrProvider)
};

namespace {

const EVP_CIPHER* CipherFor(Mode mode, size_t key_bytes) {
  switch (mode) {
    case kEcbEnc:
    case kEcbDec:
      return key_bytes == 16 ? EVP_aes_128_ecb() : key_bytes == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case kCbcEnc:
    case kCbcDec:
      return key_bytes == 16 ? EVP_aes_128_cbc() : key_bytes == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    default:
      return key_bytes == 16 ? EVP_aes_128_ctr() : key_bytes == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  }
}

// The key's context for `mode`, made with the key on first use, with its IV
// reset to iv (or none).
EVP_CIPHER_CTX* Context(AesKey* key, Mode mode, const uint8_t* iv) {
  if (key == nullptr) return nullptr;
  EVP_CIPHER_CTX*& ctx = key->ctx[mode];
  const int enc = (mode == kEcbDec || mode == kCbcDec) ? 0 : 1;
  if (ctx == nullptr) {
    EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
    if (made == nullptr) return nullptr;
    if (EVP_CipherInit_ex(made, CipherFor(mode, key->length), nullptr, key->raw, iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(made, 0) != 1) {
      EVP_CIPHER_CTX_free(made);
      return nullptr;
    }
    ctx = made;
    return ctx;
  }
  if (iv != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) != 1) return nullptr;
  return ctx;
}

// The counter-mode cipher of the provider that EVP fetches for AES-CTR,
// reached through the provider's public dispatch table. Resetting the
// counter through EVP_CipherInit_ex costs a parameter lookup per call
// (about half the cost of a 1400-byte packet with OpenSSL 3.0); the
// provider's own init with only an IV is a copy. Looked up once per key size
// and kept for the life of the process; when the lookup fails the EVP
// context serves instead.
struct CtrProvider {
  EVP_CIPHER* cipher = nullptr;  // held so the provider stays loaded
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  bool usable() const { return newctx && freectx && init && update; }
};

CtrProvider LookUpCtrProvider(const char* name) {
  CtrProvider p;
  p.cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (p.cipher == nullptr) return p;
  const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(p.cipher);
  if (provider == nullptr) return p;
  int no_store = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_store);
  const OSSL_DISPATCH* table = nullptr;
  for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
    // Names are ":"-separated aliases; the first one is the canonical name.
    const char* names = a->algorithm_names;
    const size_t n = std::strlen(name);
    if (OPENSSL_strncasecmp(names, name, n) == 0 && (names[n] == '\0' || names[n] == ':')) {
      table = a->implementation;
      break;
    }
  }
  for (; table != nullptr && table->function_id != 0; ++table) {
    switch (table->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        p.newctx = OSSL_FUNC_cipher_newctx(table);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        p.freectx = OSSL_FUNC_cipher_freectx(table);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        p.init = OSSL_FUNC_cipher_encrypt_init(table);
        break;
      case OSSL_FUNC_CIPHER_UPDATE:
        p.update = OSSL_FUNC_cipher_update(table);
        break;
      default:
        break;
    }
  }
  p.provctx = OSSL_PROVIDER_get0_provider_ctx(provider);
  if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
  return p;
}

const CtrProvider& GetCtrProvider(size_t key_bytes) {
  static const CtrProvider p128 = LookUpCtrProvider("AES-128-CTR");
  static const CtrProvider p192 = LookUpCtrProvider("AES-192-CTR");
  static const CtrProvider p256 = LookUpCtrProvider("AES-256-CTR");
  return key_bytes == 16 ? p128 : key_bytes == 24 ? p192 : p256;
}

// Runs `length` bytes through ctx in pieces EVP's int lengths can take.
bool Update(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t length) {
  constexpr size_t kPiece = size_t{1} << 30;
  while (length > 0) {
    const size_t n = length < kPiece ? length : kPiece;
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(n)) != 1 || static_cast<size_t>(produced) != n) {
      return false;
    }
    in += n;
    out += n;
    length -= n;
  }
  return true;
}

}  // namespace

AesKey* AesKeyMake(const uint8_t* key, size_t key_bytes) {
  AesKey* k = new (std::nothrow) AesKey{};
  if (k == nullptr) return nullptr;
  std::memcpy(k->raw, key, key_bytes);
  k->length = key_bytes;
  return k;  // the contexts are made on first use
}

void AesKeyDestroy(AesKey* key) {
  if (key == nullptr) return;
  if (key->ctr != nullptr) GetCtrProvider(key->length).freectx(key->ctr);  // cleanses
  key->ctr = nullptr;
  for (EVP_CIPHER_CTX*& ctx : key->ctx) {
    EVP_CIPHER_CTX_free(ctx);  // cleanses the expanded key
    ctx = nullptr;
  }
  OPENSSL_cleanse(key->raw, sizeof key->raw);
  delete key;
}

bool AesEcbEncrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  EVP_CIPHER_CTX* ctx = Context(key, kEcbEnc, nullptr);
  return ctx != nullptr && Update(ctx, in, out, blocks * 16);
}

bool AesEcbDecrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  EVP_CIPHER_CTX* ctx = Context(key, kEcbDec, nullptr);
  return ctx != nullptr && Update(ctx, in, out, blocks * 16);
}

bool AesCbcEncrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  EVP_CIPHER_CTX* ctx = Context(key, kCbcEnc, iv);
  if (ctx == nullptr || !Update(ctx, in, out, blocks * 16)) return false;
  if (blocks > 0) std::memcpy(iv, out + (blocks - 1) * 16, 16);
  return true;
}

bool AesCbcDecrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  EVP_CIPHER_CTX* ctx = Context(key, kCbcDec, iv);
  if (ctx == nullptr) return false;
  uint8_t last[16];
  if (blocks > 0) std::memcpy(last, in + (blocks - 1) * 16, 16);  // in may be out
  if (!Update(ctx, in, out, blocks * 16)) return false;
  if (blocks > 0) std::memcpy(iv, last, 16);
  return true;
}

bool AesCtr128(AesKey* key, const uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t length) {
  if (key == nullptr) return false;
  const CtrProvider& provider = GetCtrProvider(key->length);
  if (provider.usable()) {
    if (key->ctr == nullptr) {
      void* made = provider.newctx(provider.provctx);
      if (made == nullptr) return false;
      if (provider.init(made, key->raw, key->length, counter, 16, nullptr) != 1) {
        provider.freectx(made);
        return false;
      }
      key->ctr = made;
    } else if (provider.init(key->ctr, nullptr, 0, counter, 16, nullptr) != 1) {
      return false;
    }
    size_t produced = 0;
    return provider.update(key->ctr, out, &produced, length, in, length) == 1 && produced == length;
  }
  EVP_CIPHER_CTX* ctx = Context(key, kCtr, counter);
  return ctx != nullptr && Update(ctx, in, out, length);
}

}  // namespace zr::os
