// HTTPS GET over libcurl, standing in for WinINet.
//
// One easy handle per call: no proxy, no cache, no redirects, peer and host
// verification on (CURLOPT_SSL_VERIFYPEER/VERIFYHOST are libcurl's defaults
// and set again here), TLS 1.2 at least. The trust anchors are the system's
// unless HttpsOptions::ca_file or $ZORVANE_CA_FILE names a PEM file.
// The connect time-out covers TCP and the TLS handshake; the stall time-out
// is a progress callback that fails the transfer when no byte came for that
// long. The body is collected in the write callback, which also refuses it
// when the status is not 200, so an error page is never read whole.
// libcurl's error codes are mapped to the WinINet numbers of zr/os/https.h.
// curl_global_init runs once (std::call_once); the calls are then reentrant.
#include "zr/os/https.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "zr/os/process.h"

namespace zr::os {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  size_t max_body = 0;
  bool bad_status = false;
  bool too_long = false;
  long status = 0;
  uint64_t stall_ms = 0;
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t last_down = -1;
  bool stalled = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    t->bad_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body.size() + n > t->max_body) {
    t->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t now_up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = now_down + now_up;
  if (moved != t->last_down) {
    t->last_down = moved;
    t->last_progress = now;
    return 0;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_progress).count();
  if (t->stall_ms != 0 && static_cast<uint64_t>(idle) >= t->stall_ms) {
    t->stalled = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

uint32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kInetTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kInetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kInetCannotConnect;
    case CURLE_URL_MALFORMAT:
      return kInetInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kInetUnrecognizedScheme;
    case CURLE_OUT_OF_MEMORY:
      return kInetOutOfMemory;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return kInetSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kInetConnectionAborted;
    default:
      return kInetInternalError;
  }
}

}  // namespace

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpsResult result;
  if (global != CURLE_OK) {
    result.error = kInetInternalError;
    return result;  // kOpenFailed
  }
  Transfer t;
  t.curl = curl_easy_init();
  if (t.curl == nullptr) {
    result.error = kInetOutOfMemory;
    return result;  // kOpenFailed
  }
  t.max_body = options.max_body;
  t.stall_ms = options.stall_timeout_ms;
  t.last_progress = std::chrono::steady_clock::now();

  std::string ca = options.ca_file.empty() ? GetEnv("ZORVANE_CA_FILE") : options.ca_file;
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  result.status = static_cast<int>(status);

  if (t.bad_status || (rc == CURLE_OK && status != 200)) {
    result.stage = HttpsStage::kBadStatus;
    return result;
  }
  if (rc == CURLE_OK) {
    result.stage = HttpsStage::kOk;
    result.body = std::move(t.body);
    return result;
  }
  result.error = t.stalled ? kInetTimeout : (t.too_long ? kInetInternalError : MapCurlError(rc));
  // Once a status line came, the failure broke off the body.
  result.stage = status != 0 ? HttpsStage::kReadFailed : HttpsStage::kRequestFailed;
  return result;
}

}  // namespace zr::os
