// Query envelope, URL and parameter strings of the cloud requests (see
// cloud_requests.h).
#include "shell/cloud/cloud_requests.h"

#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "shell/cloud/cloud_service.h"

namespace zr {
namespace {

// Formats the texts of the cloud requests: a builder makes a request's parameters,
// SendCloudRequest wraps them in the envelope, enciphers the whole and puts it into the URL. The
// two end-of-connection builders go through WithMessage, which fits the reason into the room left
// with CutAtUtf8Boundary. S copies a view because %s needs a terminated string, which a view does
// not promise; the copy lives until the formatting call is done.
std::string S(std::string_view v) { return std::string(v); }

// `prefix` + "msg=" + modified base64 of the reason, the reason cut so the
// whole stays within kCloudMaxParameters.
std::string WithMessage(std::string prefix, std::string_view reason) {
  // Added before the room is measured, so these four characters count towards the limit.
  prefix += "msg=";
  // The comparison keeps the unsigned subtraction from wrapping to a huge room when the prefix
  // alone fills the limit.
  const size_t room = prefix.size() < kCloudMaxParameters ? kCloudMaxParameters - prefix.size() : 0;
  // Modified base64 writes 4 characters for every 3 bytes (and for a last 1 or 2).
  const size_t max_reason = room / 4 * 3;
  // With 10 characters of room, 10 / 4 * 3 allows 6 bytes, which encode to 8 characters; dividing
  // first counts only whole groups of four.
  return prefix + EncodeModifiedBase64Text(CutAtUtf8Boundary(reason, max_reason));
}

}  // namespace

std::string BuildQueryEnvelope(uint32_t rand6, std::string_view os_name, int32_t os_code, std::string_view debug_code,
                               std::string_view parameters) {
  // The parameters go in last and as they are, so their own "&" separators join the envelope's
  // list.
  return FormatString(kCloudEnvelopeFormat, static_cast<int>(rand6), kCloudProtocolVersion, S(os_name).c_str(),
                      static_cast<int>(os_code), S(debug_code).c_str(), S(parameters).c_str());
}

std::string BuildRequestUrl(std::string_view host, std::string_view name, std::string_view cipher) {
  // The cipher text is inserted without further escaping. SendCloudRequest does not call this with
  // an empty host or cipher.
  return FormatString(kCloudUrlFormat, S(host).c_str(), S(name).c_str(), S(cipher).c_str());
}

// SendCloudRequest and OnCloudResponse both rely on this list. A report keeps the current
// generation, so its answer can pass the stale check and has to be dropped by name.
bool IsReportRequest(std::string_view name) {
  return name == kReqEndConnect || name == kReqEndConnectSvr || name == kReqRemovePairing;
}

std::string_view CutAtUtf8Boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes here, so reading text[cut] stays in range. For the bytes 61
  // C3 A9 and a limit of 2, text[2] is a continuation byte, cut steps back to 1, and only 61 is
  // kept.
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // would be split.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string ClientPairingParams(int32_t seq, std::string_view device_name, std::string_view machine_guid) {
  // An empty name skips the encoder and leaves cliName empty.
  const std::string name = device_name.empty() ? "" : EncodeModifiedBase64(device_name.data(), device_name.size());
  return FormatString("seq=%d&deviceId=%s&cliName=%s&hwId=%s", static_cast<int>(seq), "", name.c_str(),
                      ShortHashId(machine_guid).c_str());
}

std::string ClientConnectParams(int32_t seq, int32_t pair_id, std::string_view key_text) {
  return FormatString("seq=%d&pairId=%d&key=%s&deviceId=%s", static_cast<int>(seq), static_cast<int>(pair_id),
                      ShortHashId(key_text).c_str(), "");
}

std::string EndConnectParams(int32_t seq, const EndConnectReport& r, std::string_view reason) {
  // The prefix ends in "&" because WithMessage appends "msg=" directly to it.
  return WithMessage(
      FormatString("seq=%d&pairId=%d&conId=%d&tunFlags=%d&tunSvrId=%d&upMb=%d&downMb=%d&", static_cast<int>(seq),
                   static_cast<int>(r.pair_id), static_cast<int>(r.con_id), static_cast<int>(r.tun_flags),
                   static_cast<int>(r.tun_svr_id), static_cast<int>(r.up_mb), static_cast<int>(r.down_mb)),
      reason);
}

std::string RemovePairingParams(int32_t seq, int32_t pair_id, std::string_view key_text) {
  return FormatString("seq=%d&pairId=%d&key=%s", static_cast<int>(seq), static_cast<int>(pair_id),
                      ShortHashId(key_text).c_str());
}

std::string ServerWaitParams(int32_t seq, std::string_view joined_ids, std::string_view joined_keys,
                             bool has_password) {
  // Only whether a password exists is sent, as flags 1 or 0, not the password itself.
  return FormatString("seq=%d&deviceId=%s&pairId=%s&key=%s&flags=%d", static_cast<int>(seq), "", S(joined_ids).c_str(),
                      S(joined_keys).c_str(), has_password ? 1 : 0);
}

std::string ServerPairingParams(int32_t seq, std::string_view pair_code, std::string_view device_name,
                                std::string_view machine_guid) {
  const std::string name = device_name.empty() ? "" : EncodeModifiedBase64(device_name.data(), device_name.size());
  return FormatString("seq=%d&deviceId=%s&pairCode=%s&flags=%d&svrName=%s&hwId=%s", static_cast<int>(seq), "",
                      S(pair_code).c_str(), 0, name.c_str(), ShortHashId(machine_guid).c_str());
}

std::string EndConnectSvrParams(int32_t seq, int32_t pair_id, int32_t con_id, std::string_view reason) {
  return WithMessage(FormatString("seq=%d&pairId=%d&conId=%d&", static_cast<int>(seq), static_cast<int>(pair_id),
                                  static_cast<int>(con_id)),
                     reason);
}

}  // namespace zr
