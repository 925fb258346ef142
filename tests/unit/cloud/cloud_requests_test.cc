// Query envelope, URL and the parameter strings of every request.
#include "shell/cloud/cloud_requests.h"

#include <gtest/gtest.h>

#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "shell/cloud/cloud_service.h"

namespace zr {
namespace {

// Checks the text of each request without sending it: parameter strings first, then the envelope
// and URL around them, then the shortening of long reasons. Expected values are written out in
// full, so a changed field order or encoding fails here.
TEST(CloudRequestsTest, ParameterStrings) {
  // Hashes come from ShortHashId itself, so the cases check where a hash stands, not its value.
  const std::string h = ShortHashId("key-text-24-characters__");
  const std::string guid = ShortHashId("{GUID}");
  // Names and reasons travel as modified base64, with _ as padding: "Desk" becomes RGVzaw__.
  // ServerWaitParams takes its key hashes ready made and joined by |, while the client's connect
  // and the removal hash the key themselves.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {ClientPairingParams(3, "Laptop", "{GUID}"), "seq=3&deviceId=&cliName=TGFwdG9w&hwId=" + guid},
      {ClientPairingParams(4, "", "{GUID}"), "seq=4&deviceId=&cliName=&hwId=" + guid},
      {ClientConnectParams(5, 1234, "key-text-24-characters__"), "seq=5&pairId=1234&key=" + h + "&deviceId="},
      {EndConnectParams(6, {1234, 99, 2, 7, 10, 20}, "bye"),
       "seq=6&pairId=1234&conId=99&tunFlags=2&tunSvrId=7&upMb=10&downMb=20&msg=Ynll"},
      {RemovePairingParams(7, 88, "key-text-24-characters__"), "seq=7&pairId=88&key=" + h},
      {ServerWaitParams(8, "1234|88", "aaaaaaa|bbbbbbb", true),
       "seq=8&deviceId=&pairId=1234|88&key=aaaaaaa|bbbbbbb&flags=1"},
      {ServerWaitParams(9, "1", "aaaaaaa", false), "seq=9&deviceId=&pairId=1&key=aaaaaaa&flags=0"},
      {ServerPairingParams(10, "123456", "Desk", "{GUID}"),
       "seq=10&deviceId=&pairCode=123456&flags=0&svrName=RGVzaw__&hwId=" + guid},
      {EndConnectSvrParams(11, 88, 4242, ""), "seq=11&pairId=88&conId=4242&msg="},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CloudRequestsTest, EnvelopeAndUrl) {
  EXPECT_EQ(BuildQueryEnvelope(123456, "Windows", 10, "GLOSK_TAZOP5", "seq=1&pairId=2"),
            "rand=123456&ver=1831&os=Windows&osver=10&code=GLOSK_TAZOP5&seq=1&pairId=2");
  EXPECT_EQ(BuildRequestUrl("localhost:4433", "client_connect", "abc-._"),
            "https://localhost:4433/dev/client_connect?abc-._");
  EXPECT_TRUE(IsReportRequest(kReqEndConnect));
  EXPECT_TRUE(IsReportRequest(kReqEndConnectSvr));
  EXPECT_TRUE(IsReportRequest(kReqRemovePairing));
  EXPECT_FALSE(IsReportRequest(kReqClientConnect));
  EXPECT_FALSE(IsReportRequest(kReqServerWait));
}

// A long reason (it may hold a service error text) keeps the report within
// the parameter limit and is cut between characters, never inside one.
TEST(CloudRequestsTest, LongReasonIsCutAtCharacterBoundary) {
  // Each round adds 1 + 3 + 4 = 8 bytes, so the reason ends at exactly 6000 bytes, or 8000
  // characters in base64.
  std::string reason;
  while (reason.size() < 6000) reason += "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, euro sign, emoji
  // The extreme ids take 10 and 11 characters, so the room left for the reason must depend on the
  // other fields.
  for (const std::string& params : {EndConnectParams(123456, {2147483647, -2147483647, 3, 4, 5, 6}, reason),
                                    EndConnectSvrParams(1, 2, 3, reason)}) {
    EXPECT_LE(params.size(), kCloudMaxParameters);
    const std::string msg = params.substr(params.find("msg=") + 4);
    const std::string decoded = DecodeModifiedBase64Text(msg);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(reason.compare(0, decoded.size(), decoded), 0);
    // Guards against a cut that meets the limit by dropping far too much.
    EXPECT_GT(decoded.size(), 2500u);
    // The cut lies before a character's first byte.
    EXPECT_NE(static_cast<uint8_t>(reason[decoded.size()]) & 0xC0, 0x80);
  }
  // Byte 4 lies inside the three-byte euro sign, so the cut falls back to 2; a limit of 5 keeps
  // the whole sign.
  EXPECT_EQ(CutAtUtf8Boundary("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(CutAtUtf8Boundary("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(CutAtUtf8Boundary("abc", 0), "");
}

}  // namespace
}  // namespace zr
