// HTTPS GET over WinINet.
//
// A session opened for direct access (no proxy) with an empty agent text;
// the URL opened with INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE and
// the secure-channel checks left on (no INTERNET_FLAG_IGNORE_CERT_* flag, no
// SECURITY_FLAG_IGNORE_* option): the system's trust store decides. The
// connect time-out and the send/receive time-outs (the stall time-out) are
// set on the session. The status is read as text; with 200 the body is read
// in pieces of at most 2,047 bytes, each appended exactly as returned, until
// a read returns 0 bytes; a read that fails, or a body shorter than its
// Content-Length, ends the call with kReadFailed.
// Handles are closed on every path. Reentrant; any thread.
#include "zr/os/https.h"

#include <windows.h>
#include <wininet.h>

#include <cstdlib>

namespace zr::os {
namespace {

struct InetHandle {
  HINTERNET h = nullptr;
  ~InetHandle() {
    if (h != nullptr) InternetCloseHandle(h);
  }
};

void SetTimeout(HINTERNET h, DWORD option, uint32_t ms) {
  DWORD value = ms;
  InternetSetOptionA(h, option, &value, sizeof(value));
}

}  // namespace

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options) {
  HttpsResult result;
  InetHandle session;
  session.h = InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (session.h == nullptr) {
    result.error = GetLastError();
    return result;  // kOpenFailed
  }
  SetTimeout(session.h, INTERNET_OPTION_CONNECT_TIMEOUT, options.connect_timeout_ms);
  SetTimeout(session.h, INTERNET_OPTION_SEND_TIMEOUT, options.stall_timeout_ms);
  SetTimeout(session.h, INTERNET_OPTION_RECEIVE_TIMEOUT, options.stall_timeout_ms);

  InetHandle request;
  request.h =
      InternetOpenUrlA(session.h, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
  if (request.h == nullptr) {
    result.stage = HttpsStage::kRequestFailed;
    result.error = GetLastError();
    return result;
  }

  char status_text[32] = {};
  DWORD status_length = sizeof(status_text);
  if (!HttpQueryInfoA(request.h, HTTP_QUERY_STATUS_CODE, status_text, &status_length, nullptr)) {
    result.stage = HttpsStage::kStatusFailed;
    result.error = GetLastError();
    return result;
  }
  status_text[sizeof(status_text) - 1] = '\0';
  result.status = std::atoi(status_text);
  if (result.status != 200) {
    result.stage = HttpsStage::kBadStatus;
    return result;
  }

  char piece[2048];
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(request.h, piece, 2047, &got)) {
      result.stage = HttpsStage::kReadFailed;
      result.error = GetLastError();
      result.body.clear();
      return result;
    }
    if (got == 0) break;
    if (result.body.size() + got > options.max_body) {
      result.stage = HttpsStage::kReadFailed;
      result.error = kInetInternalError;
      result.body.clear();
      return result;
    }
    result.body.append(piece, got);
  }
  // A connection that closes before the announced length is a broken body,
  // not a shorter answer.
  DWORD announced = 0;
  DWORD announced_size = sizeof(announced);
  if (HttpQueryInfoA(request.h, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &announced, &announced_size,
                     nullptr) &&
      announced != result.body.size()) {
    result.stage = HttpsStage::kReadFailed;
    result.error = kInetConnectionAborted;
    result.body.clear();
    return result;
  }
  result.stage = HttpsStage::kOk;
  return result;
}

}  // namespace zr::os
