// libFuzzer target for the cloud answer reader: the body decoding (plain
// error texts, leading blanks, the built-in text cipher), the key=value
// parse, the error rule and the 16-byte key check. An input whose first byte
// is odd is first enciphered under the test key, so the fuzzer also reaches
// the deciphered answer lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/config/builtin_key.h"
#include "engine/config/deployment.h"
#include "engine/core/text.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_service.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zr::Deployment d;
  d.cloud_host = "localhost";
  for (size_t i = 0; i < d.builtin_key.size(); ++i) d.builtin_key[i] = static_cast<uint8_t>(i * 11 + 1);
  d.peer_check_marker = 0x5A3C1E0F;
  d.web_site = "https://www.example.test";
  d.cloud_domain = "cloud.example.test";
  d.link_host_name = "link-0123456789ab.test";
  zr::OverrideDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) body = zr::EncryptTextBuiltin(body.data(), body.size());
  const std::string text = zr::DecodeCloudBody(body);
  const zr::QueryMap answer = zr::ParseQueryString(text);
  (void)zr::CloudAnswerError(answer);
  std::array<uint8_t, 16> key{};
  (void)zr::DecodeCloudKey(zr::GetMapValue(answer, zr::kKeySessionKey), &key);
  (void)zr::DecodeCloudKey(zr::GetMapValue(answer, zr::kKeyPairKey), &key);
  (void)zr::StringToInt(zr::GetMapValue(answer, zr::kKeyPairId));
  return 0;
}
