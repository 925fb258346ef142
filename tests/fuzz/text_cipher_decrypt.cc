// Fuzz target: the built-in-key text cipher's decryption of an arbitrary
// cloud answer (under a fuzz-only key), and the secret-keyed value decoder.
// Checks bounds and that nothing longer than the cipher text comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config/builtin_key.h"
#include "engine/config/deployment.h"
#include "engine/crypto/keyed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zr::Deployment d;
  for (size_t i = 0; i < d.builtin_key.size(); ++i) d.builtin_key[i] = static_cast<uint8_t>(0xA0 + i);
  d.cloud_host = "cloud.fuzz.invalid";
  d.peer_check_marker = 0x01020304;
  d.web_site = "https://fuzz.invalid";
  d.cloud_domain = "fuzz.invalid";
  d.link_host_name = "0123456789.fuzz.invali";
  zr::OverrideDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = zr::DecryptTextBuiltin(text);
  if (plain.size() > zr::kTextCipherMaxDecoded - 16) std::abort();
  const auto value = zr::DecryptWithSecret(text, "S-1-5-21-fuzz");
  if (!value.empty() && value.size() != 24) std::abort();
  if (size <= 64) {
    const auto sealed = zr::EncryptWithSecret(text, "S-1-5-21-fuzz");
    if (!sealed.empty() && sealed.size() != 44) std::abort();
  }
  return 0;
}
