// The request client against the cloud double over real HTTPS on loopback:
// every request's round trip, answer routing and the request generation,
// the user texts of each failure, and the HTTPS GET's own guarantees.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "cloud_double.h"
#include "cloud_test_util.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_client.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/cloud/cloud_service.h"

namespace zr {
namespace {

using test::CloudDouble;
using test::CloudSeams;

// Sends requests through the client to one double shared by the suite, and reads the answers from
// the recording handlers in CloudSeams. SetUp points the deployment and HTTPS options at the
// double and resets it; Knob then chooses how it answers coming requests, one knob per request in
// the order set. Tests make their CloudSeams before sending, and wait for recorded requests or for
// idleness where timing matters. TearDown waits for idleness before it restores the globals.
// UrlEncode lets knob values hold any byte, NUL included.
std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class CloudRoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    double_ = new CloudDouble();
    // Kept rather than asserted here, so that SetUp fails every test with the reason. The port is
    // not known yet, so the host has none.
    start_error_ = double_->Start(test::TestDeployment("localhost"));
  }
  static void TearDownTestSuite() {
    // The destructor stops the child and removes its folder.
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    // The same built-in key as at Start, now with the real port; the two sides can decipher each
    // other only because the keys match.
    OverrideDeployment(test::TestDeployment(double_->host()));
    os::HttpsOptions o;
    o.ca_file = double_->ca_file();
    o.connect_timeout_ms = 5000;
    // Delays of 600 and 800 ms in the tests stay below this limit, while the stall modes run into
    // it.
    o.stall_timeout_ms = 1500;
    SetCloudHttpsOptions(o);
    // Clears what earlier tests left, so that request counts start from 0 and no old knob is
    // pending.
    ASSERT_EQ(double_->Control("reset"), "ok");
  }
  void TearDown() override {
    // Comes first because a request still running may read the options and the deployment that are
    // reset below.
    EXPECT_TRUE(CloudSeams::WaitIdle());
    SetCloudHttpsOptions(os::HttpsOptions());
    OverrideDeployment(std::nullopt);
  }
  static std::string Control(const std::string& c) { return double_->Control(c); }
  // A failed assertion here leaves only this helper; the calling test goes on, marked as failed.
  static void Knob(const std::string& request, const std::string& mode, const std::string& value = "", int code = 0,
                   const std::string& answer = "") {
    std::string q =
        "knob?request=" + request + "&mode=" + mode + "&value=" + UrlEncode(value) + "&code=" + std::to_string(code);
    if (!answer.empty()) q += "&answer=" + UrlEncode(answer);
    ASSERT_EQ(Control(q), "ok");
  }
  // Waits until the double has recorded n requests of that name.
  static void WaitRecorded(const std::string& name, int n) {
    // The count runs from the last reset, not from the last call, so a test's third request of a
    // name is awaited with 3.
    ASSERT_EQ(Control("wait?name=" + name + "&count=" + std::to_string(n) + "&timeout=20"), "1");
  }

  static CloudDouble* double_;
  static std::string start_error_;
};

CloudDouble* CloudRoundTripTest::double_ = nullptr;
std::string CloudRoundTripTest::start_error_;

// Pairing on both sides, the server's announcement, the client's connection
// and the three reports: answers decoded and handed to the side of the
// current mode; the reports' answers to nobody.
TEST_F(CloudRoundTripTest, EveryRequestRoundTrips) {
  CloudSeams seams;
  // Shows up as code=GLOSK in the query checked at the end.
  seams.context->SetDebugCode("GLOSK");

  SendCloudRequest(kReqClientPairing, ClientPairingParams(1, "Laptop", "{CLIENT-GUID}"));
  ASSERT_TRUE(seams.client->WaitFor(1));
  QueryMap cp = ParseQueryString(seams.client->answers()[0].second);
  ASSERT_EQ(CloudAnswerError(cp), "");
  std::array<uint8_t, 16> key{};
  EXPECT_TRUE(DecodeCloudKey(GetMapValue(cp, kKeySessionKey), &key));
  EXPECT_EQ(GetMapValue(cp, kKeyIceServerAddr), "127.0.0.1");
  // The code links both sides: the server sends it below and must get the same pair id back.
  const std::string code = GetMapValue(cp, kKeyPairCode);
  const int32_t pair_id = StringToInt(GetMapValue(cp, kKeyPairId));
  ASSERT_EQ(code.size(), 6u);
  ASSERT_NE(pair_id, 0);

  // The mode decides which handler gets an answer, so it changes before the server's requests go
  // out.
  seams.context->SetMode(kAppModeServer);
  SendCloudRequest(kReqServerPairing, ServerPairingParams(1, code, "Desk", "{SERVER-GUID}"));
  ASSERT_TRUE(seams.server->WaitFor(1));
  QueryMap sp = ParseQueryString(seams.server->answers()[0].second);
  ASSERT_EQ(CloudAnswerError(sp), "");
  EXPECT_EQ(StringToInt(GetMapValue(sp, kKeyPairId)), pair_id);
  EXPECT_EQ(DecodeModifiedBase64Text(GetMapValue(sp, kKeyCliName)), "Laptop");
  EXPECT_EQ(GetMapValue(sp, kKeyHwId), ShortHashId("{CLIENT-GUID}"));
  // The pairing key reaches the server with this answer. Later requests carry only its short hash.
  const std::string pair_key = GetMapValue(sp, kKeyPairKey);
  ASSERT_TRUE(DecodeCloudKey(pair_key, &key));

  // The key is hashed here because ServerWaitParams sends its key list as given, whereas
  // ClientConnectParams hashes for itself. Sending this before the client connects also lets the
  // service report the password flag.
  SendCloudRequest(kReqServerWait, ServerWaitParams(2, std::to_string(pair_id), ShortHashId(pair_key),
                                                    /*has_password=*/true));
  ASSERT_TRUE(seams.server->WaitFor(2));
  QueryMap sw = ParseQueryString(seams.server->answers()[1].second);
  ASSERT_EQ(CloudAnswerError(sw), "");
  EXPECT_TRUE(DecodeCloudKey(GetMapValue(sw, kKeySessionKey), &key));
  EXPECT_NE(GetMapValue(sw, kKeyPing1), "");
  EXPECT_NE(GetMapValue(sw, kKeyPing2), "");

  seams.context->SetMode(kAppModeClient);
  SendCloudRequest(kReqClientConnect, ClientConnectParams(2, pair_id, pair_key));
  // WaitFor counts all answers since the fakes were made, so the client's second answer needs 2,
  // and it stands at index 1.
  ASSERT_TRUE(seams.client->WaitFor(2));
  QueryMap cc = ParseQueryString(seams.client->answers()[1].second);
  ASSERT_EQ(CloudAnswerError(cc), "");
  const int32_t con_id = StringToInt(GetMapValue(cc, kKeyConId));
  EXPECT_NE(con_id, 0);
  EXPECT_EQ(StringToInt(GetMapValue(cc, kKeyFlags)) & 1, 1);  // the server has a password
  EXPECT_TRUE(DecodeCloudKey(GetMapValue(cc, kKeySessionKey), &key));

  SendCloudRequest(kReqEndConnect, EndConnectParams(3, {pair_id, con_id, 0, 0, 12, 34}, "Disconnected"));
  seams.context->SetMode(kAppModeServer);
  SendCloudRequest(kReqEndConnectSvr, EndConnectSvrParams(3, pair_id, con_id, "Client gone"));
  SendCloudRequest(kReqRemovePairing, RemovePairingParams(4, pair_id, pair_key));
  // Reports hand nothing to a handler, so waiting for answers would time out; only idleness shows
  // that they are done. Both handlers must still hold two answers each.
  ASSERT_TRUE(CloudSeams::WaitIdle());
  EXPECT_EQ(seams.client->answers().size(), 2u);
  EXPECT_EQ(seams.server->answers().size(), 2u);

  // The service saw every request as sent, each accepted.
  for (const char* name : {kReqEndConnect, kReqEndConnectSvr, kReqRemovePairing}) {
    EXPECT_EQ(Control(std::string("count?name=") + name), "1") << name;
  }
  const std::string log = Control("log");
  EXPECT_EQ(log.find("\"problem\""), std::string::npos) << log;
  // The seq values rise on each side: 1 to 3 from the client, 1 to 4 from the server with the
  // removal as its last.
  EXPECT_EQ(log.find("\"seq_grew\": false"), std::string::npos) << log;
  const std::string state = Control("state");
  EXPECT_NE(state.find("Disconnected"), std::string::npos);
  EXPECT_NE(state.find("Client gone"), std::string::npos) << state;
  EXPECT_NE(state.find("\"pairings\": {}"), std::string::npos) << state;
  const std::string query = Control("queries?name=client_connect");
  // "rand=" is 5 characters and the random number 6, so the fixed part starts at index 11.
  ASSERT_GT(query.size(), 11u);
  EXPECT_EQ(query.substr(0, 5), "rand=");
  // Each of the six digits lies between 1 and 9; a zero fails.
  for (size_t i = 5; i < 11; ++i) EXPECT_TRUE(query[i] >= '1' && query[i] <= '9') << query;
  EXPECT_EQ(query.substr(11),
            "&ver=1831&os=Windows&osver=10&code=GLOSK&" + ClientConnectParams(2, pair_id, pair_key) + "\n");
}

// The install-error report path of the service.
TEST_F(CloudRoundTripTest, InstallReport) {
  // Calls the HTTPS layer directly, so no fakes are needed: neither the request client nor a
  // handler takes part. The 7 given to the format must turn up in the service's list.
  os::HttpsOptions o = GetCloudHttpsOptions();
  const os::HttpsResult r = os::HttpsGet(FormatString(kInstallReportFormat, double_->host().c_str(), 7), o);
  EXPECT_EQ(r.stage, os::HttpsStage::kOk);
  EXPECT_NE(Control("state").find("\"installs\": [7]"), std::string::npos);
}

TEST_F(CloudRoundTripTest, OnlyTheLatestAnswerIsHandled) {
  CloudSeams seams;
  // Two in flight: the first answer comes last and is dropped.
  Knob(kReqClientConnect, "delay", "800", 0, "tag=first");
  Knob(kReqClientConnect, "answer", "tag=second");
  SendCloudRequest(kReqClientConnect, ClientConnectParams(1, 5, "k"));
  // The first request must have taken the delay knob before the second leaves; otherwise the two
  // could swap knobs and the order of the answers would be left to chance.
  WaitRecorded(kReqClientConnect, 1);
  SendCloudRequest(kReqClientConnect, ClientConnectParams(2, 5, "k"));
  ASSERT_TRUE(CloudSeams::WaitIdle());
  // The late "first" belongs to an older generation, so it is dropped though it arrived whole.
  ASSERT_EQ(seams.client->answers().size(), 1u);
  EXPECT_EQ(seams.client->answers()[0].second, "tag=second");

  // A report sent while a request is under way leaves its answer live.
  Knob(kReqClientConnect, "delay", "800", 0, "tag=third");
  SendCloudRequest(kReqClientConnect, ClientConnectParams(3, 5, "k"));
  // Two earlier requests of this name are already counted, so 3 means this one has arrived and its
  // answer is pending when the reports leave.
  WaitRecorded(kReqClientConnect, 3);
  // Reports do not advance the request generation. If they did, "third" would be dropped like
  // "first" above.
  SendCloudRequest(kReqEndConnect, EndConnectParams(4, {5, 6, 0, 0, 0, 0}, "bye"));
  SendCloudRequest(kReqRemovePairing, RemovePairingParams(5, 5, "k"));
  ASSERT_TRUE(CloudSeams::WaitIdle());
  ASSERT_EQ(seams.client->answers().size(), 2u);
  EXPECT_EQ(seams.client->answers()[1].second, "tag=third");
}

// The end-of-connection report leaves a second after the disconnect, while
// the user's next connect is already waiting for its answer.
TEST_F(CloudRoundTripTest, DelayedReportDoesNotDropTheNextAnswer) {
  CloudSeams seams;
  os::HttpsOptions o = GetCloudHttpsOptions();
  // The answer is held for 1800 ms, which the fixture's 1500 ms stall limit would turn into a
  // failure text.
  o.stall_timeout_ms = 10000;
  SetCloudHttpsOptions(o);
  Knob(kReqClientConnect, "delay", "1800", 0, "tag=connect");
  // Queued before the connect but sent a second later, so it goes out inside the 1800 ms in which
  // the connect waits.
  DelayGetUrl::Send(kReqEndConnect, EndConnectParams(1, {5, 6, 0, 0, 0, 0}, "Disconnected"));
  SendCloudRequest(kReqClientConnect, ClientConnectParams(2, 5, "k"));
  // The idle count includes the delayed report, so the log below is read after both have finished.
  ASSERT_TRUE(CloudSeams::WaitIdle());
  ASSERT_EQ(seams.client->answers().size(), 1u);
  EXPECT_EQ(seams.client->answers()[0].second, "tag=connect");
  // The report really went out after the connect request.
  const std::string log = Control("log");
  // The log lists requests in order of arrival, so the offsets of the names give the order.
  EXPECT_LT(log.find("\"name\": \"client_connect\""), log.find("\"name\": \"end_connect\"")) << log;
}

TEST_F(CloudRoundTripTest, TurnOffAndModeDropPendingAnswers) {
  CloudSeams seams;
  seams.context->SetMode(kAppModeServer);
  Knob(kReqServerWait, "delay", "600", 0, "tag=wait");
  SendCloudRequest(kReqServerWait, ServerWaitParams(1, "1", "aaaaaaa", false));
  // Makes sure the request is at the service, so that the generation changes while its answer is
  // pending and not before it was sent.
  WaitRecorded(kReqServerWait, 1);
  AdvanceRequestGeneration();  // the server's turn-off
  ASSERT_TRUE(CloudSeams::WaitIdle());
  EXPECT_TRUE(seams.server->answers().empty());

  // Mode 0 is neither client nor server, so the answer has no handler to go to although its
  // generation is current.
  seams.context->SetMode(0);
  SendCloudRequest(kReqServerWait, ServerWaitParams(2, "1", "aaaaaaa", false));
  ASSERT_TRUE(CloudSeams::WaitIdle());
  EXPECT_TRUE(seams.server->answers().empty());
  EXPECT_TRUE(seams.client->answers().empty());
}

// Each failure of the service or the transport reaches the handler as the
// text the user is shown.
TEST_F(CloudRoundTripTest, FailureKnobsGiveTheUserTexts) {
  // An error sent plain or enciphered gives the same text. A body that cannot be deciphered and an
  // empty one both reach the handler as "", which holds no error text, so a handler must deal with
  // an answer that has neither error nor fields. Stalls before and within the body give 12002, a
  // body cut short 12030.
  struct Case {
    const char* mode;
    std::string value;
    int code;
    std::string body;   // what the handler gets
    std::string shown;  // CloudAnswerError of it
  } cases[] = {
      {"err", "Service down.", 0, "err=Service down.", "Service down."},
      {"err", "Busy.", 7, "err=Busy.&errCode=7", "Busy (7)."},
      {"err_enc", "Server not activated.", 413, "err=Server not activated.&errCode=413", "Server not activated (413)."},
      {"err_enc", "No dot", 5, "err=No dot&errCode=5", "No dot (5)."},
      {"http", "", 404, "err=Internet connection bad status code 404.", "Internet connection bad status code 404."},
      {"http", "", 503, "err=Internet connection bad status code 503.", "Internet connection bad status code 503."},
      {"raw", " \r\n err=Spaced.", 0, "err=Spaced.", "Spaced."},
      {"bad_body", "", 0, "", ""},
      {"empty", "", 0, "", ""},
      {"stall", "20", 0, "err=Internet connection failed (12002) on your computer.",
       "Internet connection failed (12002) on your computer."},
      {"stall_body", "20", 0, "err=Internet connection failed (12002) on your computer.",
       "Internet connection failed (12002) on your computer."},
      {"cut_body", "", 0, "err=Internet connection failed (12030) on your computer.",
       "Internet connection failed (12030) on your computer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // New fakes for each case, so index 0 is this case's answer; their destructor waits for
    // idleness before the next knob is set.
    CloudSeams seams;
    Knob(kReqClientConnect, c.mode, c.value, c.code);
    const auto start = std::chrono::steady_clock::now();
    SendCloudRequest(kReqClientConnect, ClientConnectParams(1, 5, "k"));
    ASSERT_TRUE(seams.client->WaitFor(1));
    // The stall cases must end through the 1500 ms limit, well within this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(seams.client->answers()[0].second, c.body);
    EXPECT_EQ(CloudAnswerError(ParseQueryString(c.body)), c.shown);
  }
}

TEST_F(CloudRoundTripTest, ShortSessionKeyIsRecognised) {
  CloudSeams seams;
  // The key text holds 15 bytes. The client passes the answer on unchanged, so checking the length
  // is left to whoever reads the key.
  Knob(kReqClientConnect, "answer", "sessionKey=AAECAwQFBgcICQoLDA0O&iceServerAddr=1.2.3.4");
  SendCloudRequest(kReqClientConnect, ClientConnectParams(1, 5, "k"));
  ASSERT_TRUE(seams.client->WaitFor(1));
  QueryMap m = ParseQueryString(seams.client->answers()[0].second);
  std::array<uint8_t, 16> key{};
  EXPECT_FALSE(DecodeCloudKey(GetMapValue(m, kKeySessionKey), &key));
  EXPECT_EQ(GetMapValue(m, kKeyIceServerAddr), "1.2.3.4");
}

// A loopback port nobody listens on, and one that accepts TCP but never
// answers the TLS handshake.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. After the close, a connection to it is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST_F(CloudRoundTripTest, TransportFailures) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Nothing ever calls accept: the kernel completes the TCP connection from the backlog, and the
  // client's TLS greeting stays unanswered.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int silent_port = ntohs(a.sin_port);

  os::HttpsOptions o = GetCloudHttpsOptions();
  o.connect_timeout_ms = 1000;
  o.stall_timeout_ms = 20000;  // the connect time-out alone must end the silent handshake
  SetCloudHttpsOptions(o);
  // Each address fails in its own way: a refused connection gives 12029, a silent handshake 12002,
  // a certificate that does not match the host 12175, and a plain http address 12006.
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(ClosedPort()) + "/dev/client_connect?x",
       "err=Internet connection failed (12029) on your computer."},
      {"https://localhost:" + std::to_string(silent_port) + "/dev/client_connect?x",
       "err=Internet connection failed (12002) on your computer."},
      {"https://localhost:" + std::to_string(double_->wrong_name_port()) + "/dev/client_connect?x",
       "err=Internet connection failed (12175) on your computer."},
      {"http://localhost:" + std::to_string(double_->port()) + "/dev/client_connect?x",
       "err=Internet connection failed (12006) on your computer."},
  };
  for (const Case& c : cases) {
    // Only the silent listener is meant to meet the short connect time-out; a
    // real handshake on a loaded machine (sanitizers, parallel tests) may take
    // longer than a second.
    o.connect_timeout_ms = c.text.find("12002") != std::string::npos ? 1000 : 15000;
    SetCloudHttpsOptions(o);
    const auto start = std::chrono::steady_clock::now();
    // This HttpsGet returns the finished text, body or err= line; os::HttpsGet returns the stage,
    // status and raw body.
    EXPECT_EQ(HttpsGet(c.url), c.text) << c.url;
    // Far below the 20 s stall limit, so for the silent port it shows that the connect limit of 1
    // s ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.url;
  }
  // Closed only after the loop; without the listener its case would be refused and give 12029.
  close(silent);

  // A server whose CA is not trusted: the system store does not know it.
  o.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  SetCloudHttpsOptions(o);
  // Systems without this bundle skip the check, as a missing file would not test trust.
  if (access(o.ca_file.c_str(), R_OK) == 0) {
    EXPECT_EQ(HttpsGet("https://" + double_->host() + "/dev/client_connect?x"),
              "err=Internet connection failed (12175) on your computer.");
  }
}

// Every byte the server sends arrives, across many reads, NUL bytes included.
TEST_F(CloudRoundTripTest, BodyArrivesExactly) {
  std::string body;
  // Every seventh byte, starting at index 3, is NUL and the rest are letters: a, b, c, NUL, e.
  // Text handling that stops at a NUL would cut the body after 3 bytes.
  for (int i = 0; i < 5000; ++i) body += static_cast<char>(i % 7 == 3 ? 0 : 'a' + i % 26);
  Knob("client_connect", "raw", body);
  // Goes past the request client, whose decoding would change the bytes.
  const os::HttpsResult r =
      os::HttpsGet("https://" + double_->host() + "/dev/client_connect?x", GetCloudHttpsOptions());
  ASSERT_EQ(r.stage, os::HttpsStage::kOk);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
}

TEST_F(CloudRoundTripTest, NoDeploymentValuesGiveAnErrorAnswer) {
  CloudSeams seams;
  OverrideDeployment(std::nullopt);
  // Without the override the values would be looked up elsewhere; a path that does not exist makes
  // sure that none are found.
  setenv("ZORVANE_DEPLOYMENT", "/nonexistent/zorvane.deploy", 1);
  SendCloudRequest(kReqClientConnect, ClientConnectParams(1, 5, "k"));
  ASSERT_TRUE(seams.client->WaitFor(1));
  EXPECT_EQ(seams.client->answers()[0].second, "err=Cloud service is not configured.");
  // No request left the client. Control still works, since it uses the double's own port and CA
  // file and not the deployment.
  EXPECT_EQ(Control("count"), "0");
  unsetenv("ZORVANE_DEPLOYMENT");
}

}  // namespace
}  // namespace zr
