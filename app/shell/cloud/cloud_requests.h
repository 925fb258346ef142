// The request side of the cloud request API: the query envelope, the URL and
// the parameter string of every request.
//
// A request's query is the envelope "rand=..&ver=1831&os=..&osver=..&code=.."
// followed by the request's own parameters; the whole query is enciphered
// with the built-in text cipher and put into "https://<host>/dev/<name>?..".
// The builders below format each request's parameters exactly as the service
// reads them; `seq` is the caller's (NextPrefSequence of the side's counter),
// `deviceId` is always empty, key texts are sent as their ShortHashId. Every
// result is at most kCloudMaxParameters bytes: the one free text (the `msg` of
// the two end-of-connection reports) is cut, at a UTF-8 character boundary,
// before it is encoded. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// "rand=%d&ver=%d&os=%s&osver=%d&code=%s&%s".
std::string BuildQueryEnvelope(uint32_t rand6, std::string_view os_name, int32_t os_code, std::string_view debug_code,
                               std::string_view parameters);

// "https://%s/dev/%s?%s".
std::string BuildRequestUrl(std::string_view host, std::string_view name, std::string_view cipher);

// The three requests whose answers are never acted upon (reports); they do
// not advance the request generation.
bool IsReportRequest(std::string_view name);

// client_pairing: "seq=%d&deviceId=&cliName=%s&hwId=%s" (cliName the modified
// base64 of the device name, hwId the ShortHashId of the machine GUID text).
std::string ClientPairingParams(int32_t seq, std::string_view device_name, std::string_view machine_guid);

// client_connect: "seq=%d&pairId=%d&key=%s&deviceId=" (key the ShortHashId of
// the plain pairing key text).
std::string ClientConnectParams(int32_t seq, int32_t pair_id, std::string_view key_text);

// end_connect: "seq=%d&pairId=%d&conId=%d&tunFlags=%d&tunSvrId=%d&upMb=%d&downMb=%d&msg=%s".
struct EndConnectReport {
  int32_t pair_id = 0;
  int32_t con_id = 0;
  int32_t tun_flags = 0;
  int32_t tun_svr_id = 0;
  int32_t up_mb = 0;
  int32_t down_mb = 0;
};
std::string EndConnectParams(int32_t seq, const EndConnectReport& report, std::string_view reason);

// remove_pairing: "seq=%d&pairId=%d&key=%s".
std::string RemovePairingParams(int32_t seq, int32_t pair_id, std::string_view key_text);

// server_wait: "seq=%d&deviceId=&pairId=%s&key=%s&flags=%d" (the id and key
// lists already joined with "|"; flags 1 when a server password is set).
std::string ServerWaitParams(int32_t seq, std::string_view joined_ids, std::string_view joined_keys, bool has_password);

// server_pairing: "seq=%d&deviceId=&pairCode=%s&flags=0&svrName=%s&hwId=%s".
std::string ServerPairingParams(int32_t seq, std::string_view pair_code, std::string_view device_name,
                                std::string_view machine_guid);

// end_connect_svr: "seq=%d&pairId=%d&conId=%d&msg=%s".
std::string EndConnectSvrParams(int32_t seq, int32_t pair_id, int32_t con_id, std::string_view reason);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character (continuation bytes are never left dangling).
std::string_view CutAtUtf8Boundary(std::string_view text, size_t max_bytes);

}  // namespace zr
