// Small helpers shared by the crypto tests: hex in and out, the byte pattern
// the Python oracle also uses, and a deployment with a test-only key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config/deployment.h"

namespace zr::test {

inline std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Byte i = (7 i + 3) mod 256, as tests/tools/crypto_oracle.py makes it.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((7 * i + 3) % 256);
  return v;
}

constexpr const char* kTestBuiltinKeyHex = "5a17c0ffee0ddba11dec0de5eed5face";

inline Deployment TestDeployment() {
  Deployment d;
  d.cloud_host = "cloud.test.invalid";
  const std::vector<uint8_t> key = Hex(kTestBuiltinKeyHex);
  for (size_t i = 0; i < 16; ++i) d.builtin_key[i] = key[i];
  d.peer_check_marker = 0x13572468;
  d.web_site = "https://www.test.invalid";
  d.cloud_domain = "test.invalid";
  d.link_host_name = "abcdefghij.test.invali";
  return d;
}

}  // namespace zr::test
