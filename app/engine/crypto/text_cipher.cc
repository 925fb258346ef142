// The text cipher under a key passed in. Each call builds an AES-128
// schedule in a CbcContext on its stack and wipes key copy, data and schedule
// before it returns. Sizes are checked before any copy: the plain text fits
// the 8192-byte data buffer with its padding, and a decoded cipher text is IV
// plus at most 8192 bytes.
#include "engine/crypto/text_cipher.h"

#include <cstring>

#include "engine/core/random.h"
#include "engine/crypto/base64.h"
#include "zr/os/memory.h"

namespace zr {

bool CbcContextInit(CbcContext* context, const uint8_t key[16], const uint8_t iv[16]) {
  std::memcpy(context->chain, iv, 16);
  context->schedule.Clear();
  std::memcpy(context->key, key, 16);
  const int rounds = context->direction == 1 ? AesSetDecryptKey(&context->schedule, context->key)
                                             : AesSetEncryptKey(&context->schedule, context->key, 128);
  return rounds == 10;
}

void CbcContextFree(CbcContext* context) {
  context->schedule.Clear();
  os::SecureWipe(context->chain, sizeof context->chain);
  os::SecureWipe(context->key, sizeof context->key);
  os::SecureWipe(context->data, sizeof context->data);
}

namespace {

// Wipes the context on every way out of a call.
struct ContextGuard {
  CbcContext* context;
  ~ContextGuard() { CbcContextFree(context); }
};

}  // namespace

std::string EncryptTextWithKey(const uint8_t key[16], const void* bytes, size_t length) {
  if (length > kTextCipherMaxPlain || (bytes == nullptr && length > 0)) return "";
  CbcContext context;
  ContextGuard guard{&context};
  context.direction = 0;
  uint8_t iv[16];
  RandomBytes(sizeof iv, iv);
  if (!CbcContextInit(&context, key, iv)) return "";
  if (length > 0) std::memcpy(context.data, bytes, length);
  const size_t pad = 16 - length % 16;
  std::memset(context.data + length, static_cast<int>(pad), pad);
  const size_t total = length + pad;
  if (AesCbcEncrypt(context.schedule, context.chain, context.data, total) != 0) return "";
  uint8_t out[16 + sizeof context.data];
  std::memcpy(out, iv, 16);
  std::memcpy(out + 16, context.data, total);
  std::string text = EncodeModifiedBase64(out, 16 + total);
  os::SecureWipe(out, 16 + total);
  return text;
}

std::vector<uint8_t> DecryptTextWithKey(const uint8_t key[16], std::string_view text) {
  std::vector<uint8_t> bytes = DecodeModifiedBase64(text);
  if (bytes.size() < 16 || bytes.size() > kTextCipherMaxDecoded) return {};
  CbcContext context;
  ContextGuard guard{&context};
  context.direction = 1;
  if (!CbcContextInit(&context, key, bytes.data())) return {};
  size_t end = bytes.size() - 16;
  std::memcpy(context.data, bytes.data() + 16, end);
  if (AesCbcDecrypt(context.schedule, context.chain, context.data, end) != 0) return {};
  // Padding: trailing zero bytes go first, then up to v bytes equal to the
  // last byte v that is not zero.
  while (end > 0 && context.data[end - 1] == 0) --end;
  if (end > 0) {
    const uint8_t v = context.data[end - 1];
    for (size_t removed = 0; removed < v && end > 0 && context.data[end - 1] == v; ++removed) --end;
  }
  return std::vector<uint8_t>(context.data, context.data + end);
}

}  // namespace zr
