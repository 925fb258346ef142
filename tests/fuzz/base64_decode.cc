// Fuzz target: the lenient base64 decoders on arbitrary text. Checks that
// decoding stays in bounds, never yields more than 3 bytes per 4 input
// characters, and that encoding what was decoded decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto standard = zr::DecodeBase64(text);
  const auto modified = zr::DecodeModifiedBase64(text);
  if (standard.size() > size / 4 * 3 || modified.size() > size / 4 * 3) std::abort();
  if (zr::DecodeBase64(zr::EncodeBase64(standard.data(), standard.size())) != standard) std::abort();
  if (zr::DecodeModifiedBase64(zr::EncodeModifiedBase64(modified.data(), modified.size())) != modified) std::abort();
  (void)zr::DecodeModifiedBase64Text(text);
  return 0;
}
