// Deployment values for the protocol tests: installs a handshake marker (and
// a built-in key) for the lifetime of the object, forgets them after.
#pragma once

#include <cstdint>

#include "engine/config/deployment.h"

namespace zr::test {

inline constexpr uint32_t kTestMarker = 0x5A17C3E9;

class ScopedDeployment {
 public:
  explicit ScopedDeployment(uint32_t marker = kTestMarker) {
    Deployment d;
    d.cloud_host = "cloud.test.invalid";
    for (size_t i = 0; i < d.builtin_key.size(); ++i) d.builtin_key[i] = static_cast<uint8_t>(0xA0 + i);
    d.peer_check_marker = marker;
    d.web_site = "https://www.test.invalid";
    d.cloud_domain = "test.invalid";
    d.link_host_name = "link0123456789abcdefgh";
    OverrideDeployment(d);
  }
  ~ScopedDeployment() { OverrideDeployment(std::nullopt); }
  ScopedDeployment(const ScopedDeployment&) = delete;
  ScopedDeployment& operator=(const ScopedDeployment&) = delete;
};

}  // namespace zr::test
