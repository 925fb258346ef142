// One HTTPS GET, the way the cloud request client needs it.
//
// The backends (WinINet on Windows, libcurl on Linux) always verify the
// server's certificate chain and host name. Failures come back as a stage
// and a WinINet error number (the Linux backend maps libcurl's failures to
// the same numbers), so the texts built from them read the same on both
// systems. The call blocks; it keeps no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zr::os {

// WinINet error numbers used by both backends.
inline constexpr uint32_t kInetOutOfMemory = 8;
inline constexpr uint32_t kInetTimeout = 12002;
inline constexpr uint32_t kInetInternalError = 12004;
inline constexpr uint32_t kInetInvalidUrl = 12005;
inline constexpr uint32_t kInetUnrecognizedScheme = 12006;
inline constexpr uint32_t kInetNameNotResolved = 12007;
inline constexpr uint32_t kInetCannotConnect = 12029;
inline constexpr uint32_t kInetConnectionAborted = 12030;
inline constexpr uint32_t kInetConnectionReset = 12031;
inline constexpr uint32_t kInetSecureFailure = 12175;

struct HttpsOptions {
  // A PEM file of trust anchors to use instead of the system's (Linux; tests
  // trust their own CA this way). "" takes $ZORVANE_CA_FILE, and when that is
  // unset too, the system's store. Verification itself is never switched off.
  // The Windows backend uses the system store only.
  std::string ca_file;
  // Longest wait for the connection and the TLS handshake.
  uint32_t connect_timeout_ms = 30000;
  // Longest time without any byte from the server once connected.
  uint32_t stall_timeout_ms = 30000;
  // Largest body accepted; a longer one fails as kReadFailed.
  size_t max_body = 1 << 20;
};

enum class HttpsStage {
  kOk,             // status 200, body complete
  kOpenFailed,     // the HTTP machinery could not be set up
  kRequestFailed,  // URL, name, connection, TLS or request failed
  kStatusFailed,   // no status code could be read
  kBadStatus,      // a status other than 200 (in `status`)
  kReadFailed,     // the body broke off (or was too long)
};

struct HttpsResult {
  HttpsStage stage = HttpsStage::kOpenFailed;
  uint32_t error = 0;  // WinINet error number for the failed stages
  int status = 0;      // HTTP status when one was read
  std::string body;    // every byte the server sent (kOk only)
};

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options);

}  // namespace zr::os
