// What the program relies on from the cloud service, in one place.
//
// The cloud service is outside the program. It is reached in six ways; the
// names, paths, ports and time limits below are everything the program
// assumes about it (the formats live with the code that speaks them):
//
//   request API     HTTPS GET "https://<cloud host>/dev/<name>?<cipher>"; the
//                   answer is status 200 and a body that is a plain text
//                   beginning "err=" or an enciphered key=value list
//                   (cloud_answer.h, cloud_requests.h)
//   cloud link      TCP to port 443 of the answer's iceServerAddr: a 144-byte
//                   hello reply within 10 s, a peer info within 15 s of each
//                   connect info, a wait message at least every 25 s for a
//                   waiting server
//   address servers one 64-byte query to UDP port 3941 of ping1 and ping2,
//                   a 64-byte reply within 5 s
//   relay           TCP to the relay address of the peer info, opened like
//                   the cloud link, then a transparent byte stream
//   restart probe   a TCP connection to port 3981 of the cloud-link server
//   install report  HTTPS GET "/dev/install.php?err=t<number>", not read
//
// The deployment values shared with the service (cloud host, built-in key,
// handshake marker, link host name, cloud domain) come from the deployment
// file (engine/config/deployment.h); CloudHost() reads the first.
#pragma once

#include <cstdint>
#include <string>

namespace zr {

// --- request API -----------------------------------------------------------
inline constexpr int kCloudProtocolVersion = 1831;
inline constexpr const char* kCloudUrlFormat = "https://%s/dev/%s?%s";
inline constexpr const char* kCloudEnvelopeFormat = "rand=%d&ver=%d&os=%s&osver=%d&code=%s&%s";
inline constexpr const char* kInstallReportFormat = "https://%s/dev/install.php?err=t%d";
inline constexpr const char* kCloudErrorPrefix = "err=";
inline constexpr int kCloudOkStatus = 200;
// Largest parameter string of one request (the senders' 4,096-byte buffer).
inline constexpr size_t kCloudMaxParameters = 4095;

// Request names.
inline constexpr const char* kReqClientPairing = "client_pairing";
inline constexpr const char* kReqClientConnect = "client_connect";
inline constexpr const char* kReqEndConnect = "end_connect";
inline constexpr const char* kReqServerWait = "server_wait";
inline constexpr const char* kReqServerPairing = "server_pairing";
inline constexpr const char* kReqEndConnectSvr = "end_connect_svr";
inline constexpr const char* kReqRemovePairing = "remove_pairing";

// Answer keys (compared without regard to case).
inline constexpr const char* kKeyErr = "err";
inline constexpr const char* kKeyErrCode = "errCode";
inline constexpr const char* kKeySessionKey = "sessionKey";
inline constexpr const char* kKeyIceServerAddr = "iceServerAddr";
inline constexpr const char* kKeyPairCode = "pairCode";
inline constexpr const char* kKeyPairId = "pairId";
inline constexpr const char* kKeyConId = "conId";
inline constexpr const char* kKeyServerCode = "serverCode";
inline constexpr const char* kKeyTafter = "tafter";
inline constexpr const char* kKeyTsend = "tsend";
inline constexpr const char* kKeyTrecv = "trecv";
inline constexpr const char* kKeyPing1 = "ping1";
inline constexpr const char* kKeyPing2 = "ping2";
inline constexpr const char* kKeyFlags = "flags";
inline constexpr const char* kKeyPairKey = "pairKey";
inline constexpr const char* kKeyCliName = "cliName";
inline constexpr const char* kKeyHwId = "hwId";

// errCode of a client_connect answer: the server device must be activated first.
inline constexpr int kErrCodeServerNotActivated = 413;

// --- cloud link, address servers, relay, restart probe ----------------------
inline constexpr uint16_t kCloudLinkPort = 443;
inline constexpr uint32_t kCloudLinkHelloReplyMs = 10000;
inline constexpr uint32_t kCloudPeerInfoMs = 15000;
inline constexpr uint32_t kCloudWaitMessageMs = 25000;
inline constexpr uint16_t kAddressServerPort = 3941;
inline constexpr uint32_t kAddressReplyMs = 5000;
inline constexpr uint16_t kRestartProbePort = 3981;

// The cloud host of the deployment values; "" (with *error set) without them.
std::string CloudHost(std::string* error = nullptr);

}  // namespace zr
