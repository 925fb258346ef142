// The WinINet backend against the cloud double, under wine64: the double
// runs as a Linux process that wine starts, its test CA is added to the
// machine's root store of the (throw-away) wine prefix for the test's
// duration only (and removed after),
// and one request makes the whole round trip through the request client.
// On a system where the double cannot be started, or where the trust store
// does not take the test CA, the test is skipped with the reason.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud_test_util.h"
#include "engine/core/text.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/cloud/cloud_service.h"

namespace zr {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string JsonString(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": \"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const size_t start = at + k.size();
  return json.substr(start, json.find('"', start) - start);
}

int JsonInt(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = json.find(k);
  return at == std::string::npos ? 0 : std::atoi(json.c_str() + at + k.size());
}

// "/tmp/x" -> "Z:\tmp\x" (wine maps the Unix root to drive Z:).
std::string WinePath(const std::string& unix_path) {
  std::string p = "Z:" + unix_path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// The source root worked out from this file's path (a Unix path when built here).
std::string SourceRoot() {
  std::string f = __FILE__;
  const size_t at = f.rfind("/tests/unit/cloud/");
  return at == std::string::npos ? "" : f.substr(0, at);
}

TEST(CloudWinInetTest, RoundTripAgainstTheDouble) {
  const std::string root = SourceRoot();
  if (root.empty() || GetFileAttributesA("Z:\\usr\\bin\\python3") == INVALID_FILE_ATTRIBUTES ||
      GetFileAttributesA(WinePath(root + "/tests/cloud/cloud_double.py").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "the cloud double needs wine with the Linux /usr/bin/python3 and the source tree";
  }
  const std::string folder =
      "/tmp/zr-cloud-wine-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
  std::filesystem::create_directories(WinePath(folder));
  const Deployment d = test::TestDeployment("localhost");
  {
    std::ofstream f(WinePath(folder + "/zorvane.deploy"));
    static const char* kHex = "0123456789abcdef";
    std::string key;
    for (uint8_t b : d.builtin_key) {
      key += kHex[b >> 4];
      key += kHex[b & 15];
    }
    f << "cloud_host = localhost\nbuiltin_key = " << key << "\n";
  }
  std::string cmd = "Z:\\usr\\bin\\python3 " + root + "/tests/cloud/cloud_double.py --deployment " + folder +
                    "/zorvane.deploy --state-dir " + folder + "/state --max-seconds 120";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::string ready;
  for (int i = 0; i < 400 && ready.find('}') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = ReadFile(WinePath(folder + "/state/ready.json"));
  }
  const int port = JsonInt(ready, "https_port");
  ASSERT_NE(port, 0) << "the cloud double did not start: " << ready;
  const std::string host = "localhost:" + std::to_string(port);
  const std::string der = ReadFile(WinePath(JsonString(ready, "ca_der")));

  // Trust the test CA for this test only.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
  PCCERT_CONTEXT added = nullptr;
  const bool trusted =
      store != nullptr && !der.empty() &&
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added) &&
      // Written through, so the chain engine's own view of the store has it.
      CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);

  os::HttpsOptions o;
  o.connect_timeout_ms = 10000;
  o.stall_timeout_ms = 10000;
  auto control = [&](const std::string& c) { return os::HttpsGet("https://" + host + "/control/" + c, o); };
  std::string skip;
  if (!trusted) {
    skip = "the system root store did not take the test CA";
  } else {
    const os::HttpsResult probe = control("reset");
    if (probe.stage != os::HttpsStage::kOk) {
      skip = "wine's WinINet does not trust the test CA (stage " + std::to_string(static_cast<int>(probe.stage)) +
             ", error " + std::to_string(probe.error) + ")";
    }
  }

  if (skip.empty()) {
    OverrideDeployment(test::TestDeployment(host));
    SetCloudHttpsOptions(o);
    {
      test::CloudSeams seams;
      SendCloudRequest(kReqClientPairing, ClientPairingParams(1, "Wine box", "{WINE-GUID}"));
      ASSERT_TRUE(seams.client->WaitFor(1));
      QueryMap m = ParseQueryString(seams.client->answers()[0].second);
      EXPECT_EQ(CloudAnswerError(m), "");
      EXPECT_EQ(GetMapValue(m, kKeyPairCode).size(), 6u);
      std::array<uint8_t, 16> key{};
      EXPECT_TRUE(DecodeCloudKey(GetMapValue(m, kKeySessionKey), &key));

      // A status other than 200 and a body cut short, through WinINet.
      EXPECT_EQ(control("knob?request=client_connect&mode=http&code=404").body, "ok");
      EXPECT_EQ(control("knob?request=client_connect&mode=cut_body").body, "ok");
      SendCloudRequest(kReqClientConnect, ClientConnectParams(2, 5, "k"));
      ASSERT_TRUE(seams.client->WaitFor(2));
      SendCloudRequest(kReqClientConnect, ClientConnectParams(3, 5, "k"));
      ASSERT_TRUE(seams.client->WaitFor(3));
      EXPECT_EQ(seams.client->answers()[1].second, "err=Internet connection bad status code 404.");
      EXPECT_EQ(seams.client->answers()[2].second.rfind("err=Internet connection failed (", 0), 0u)
          << seams.client->answers()[2].second;
    }
    SetCloudHttpsOptions(os::HttpsOptions());
    OverrideDeployment(std::nullopt);
  }

  // The double ends when its stop file appears (no TLS needed for that).
  std::ofstream(WinePath(folder + "/state/stop")).put('1');
  if (added != nullptr) CertDeleteCertificateFromStore(added);  // also frees the context
  if (store != nullptr) {
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the double sees the file
  std::error_code ec;
  std::filesystem::remove_all(WinePath(folder), ec);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace zr
