// Our client side against an independent peer: tests/tools/handshake_peer.py
// (Debian's python3 with python3-cryptography) plays the server over a
// loopback TCP connection, checks every byte of our handshake and records,
// and answers with records our readers must decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/config/deployment.h"
#include "engine/proto/handshake.h"
#include "engine/proto/socket_link.h"
#include "handshake_fakes.h"
#include "loopback.h"
#include "test_deployment.h"
#include "zr/os/process.h"

namespace zr {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The environment variable wins, for runs where the sources are not where they were compiled.
// Otherwise the root is cut from this file's own path: /src/tests/unit/proto/x.cc gives /src.
std::string PeerScript() {
  std::string root = os::GetEnv("ZORVANE_TEST_SOURCE");
  if (root.empty()) {
    const std::string here = __FILE__;  // <root>/tests/unit/proto/handshake_peer_linux.cc
    root = here.substr(0, here.rfind("/tests/unit/"));
  }
  return root + "/tests/tools/handshake_peer.py";
}

// A missing interpreter and a missing module both give a non-zero status, so either one makes the
// tests skip instead of fail.
bool HavePythonCryptography() {
  const std::string cmd = std::string(kPython) + " -c 'import cryptography' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The test expects the peer's payloads to equal these, so the script has to use the same rule:
// byte i is i * 11 + seed modulo 256, for instance 50, 61, 72 for seed 50.
std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 11 + static_cast<size_t>(seed));
  return p;
}

// Runs the peer against a listener and hands the accepted socket to `client`.
struct PeerRun {
  // Written by the thread that runs the script, so it may be read only after Go has joined that
  // thread. It stays -1 until the script has ended.
  int exit_status = -1;
  std::string log_path;

  template <typename Client>
  void Go(const std::string& args, Client&& client) {
    // The listener is open before the script starts, so the script cannot connect too early. Its
    // port also goes into the log's name, which keeps runs at the same time apart.
    test::Listener l;
    ASSERT_TRUE(l.Open());
    log_path = ::testing::TempDir() + "handshake_peer_" + std::to_string(l.HostPort()) + ".log";
    const std::string cmd = std::string(kPython) + " " + PeerScript() + " --port " + std::to_string(l.HostPort()) +
                            " " + args + " 2>" + log_path;
    // The system call returns only when the script ends, so it needs a thread of its own while the
    // client side runs on this one.
    std::thread peer([&] { exit_status = std::system(cmd.c_str()); });
    ASSERT_GT(l.socket->Wait(os::kReadable, 20000), 0) << "the peer did not connect";
    os::SocketPtr s = l.socket->Accept();
    ASSERT_NE(s, nullptr);
    client(s);
    // Must come before the join: a peer still reading from the connection sees its end and can
    // finish, where the join would otherwise keep waiting for it.
    s->Shutdown();
    peer.join();
  }

  // Returns what the script wrote to its error output and deletes the file, so only the first call
  // gets the text. A file that cannot be opened gives an empty string.
  std::string Log() const {
    std::string text;
    if (FILE* f = std::fopen(log_path.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    std::remove(log_path.c_str());
    return text;
  }
};

std::string MarkerArg() { return "--marker " + std::to_string(test::kTestMarker); }

TEST(HandshakePeer, PythonServerAcceptsOurClientAndExchangesRecords) {
  if (!HavePythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  test::ScopedDeployment deployment;
  const std::string key = test::KeyText(21);
  PeerRun run;
  ClientHandshakeResult res;
  test::TunnelEnd end(RecordDirection::kClientToServer);
  test::DataSink sink(&end);
  RecordReader reader(ReaderRole::kClient);
  run.Go("--key " + key + " " + MarkerArg() + " --password hunter2 --client-device Cli-.01",
         [&](const os::SocketPtr& s) {
           SocketByteLink link(s);
           test::FakeClientEnv env;
           ClientHandshakeParams p;
           p.pairing_key = key;
           p.password = "hunter2";
           p.device_id = "Cli-.01";
           p.peer_check.marker = PeerCheckMarker(&p.peer_check.error);
           res = RunClientHandshake(link, env, p, &end.send, &end.receive);
           // Without a handshake there is nothing to exchange. Returning lets Go shut down and
           // join as usual, and the error is reported below together with the peer's log.
           if (!res.error.empty()) return;
           for (int i = 0; i < 3; ++i) {
             const std::vector<uint8_t> rec = end.Data(Pattern(i == 0 ? 40 : i == 1 ? 1500 : 8192, 50 + i));
             SendAll(link, rec.data(), rec.size());
           }
           // Ten records are due: four data records of the peer's own, two control records, the
           // three echoes and the end record.
           test::ReadRecords(link, reader, sink, 10);
         });
  // Read before the first assertion, so that each failure can show the log and the file is removed
  // even if an ASSERT leaves the test.
  const std::string log = run.Log();
  ASSERT_EQ(res.error, "") << log;
  EXPECT_EQ(run.exit_status, 0) << log;
  EXPECT_EQ(res.server_device_id, "PyPeer1");
  EXPECT_EQ(res.offer_ip, "192.168.119.101");
  EXPECT_EQ(res.offer_router, "192.168.119.100");
  EXPECT_EQ(res.offer_permission, 5);
  EXPECT_EQ(res.cell_remote, 1);
  EXPECT_EQ(res.addresses.netmask, Ipv4(255, 255, 0, 0));

  EXPECT_EQ(sink.types, (std::vector<uint32_t>{64, 64, 64, 64, 23, 33, 64, 64, 64, 17}));
  EXPECT_EQ(reader.status(), ReadStatus::kStopped);
  ASSERT_EQ(sink.packets.size(), 7u);
  EXPECT_EQ(sink.packets[0], Pattern(1, 1));
  EXPECT_EQ(sink.packets[1], Pattern(100, 2));
  EXPECT_EQ(sink.packets[2], Pattern(1400, 3));
  EXPECT_EQ(sink.packets[3], Pattern(8192, 4));
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> echo = Pattern(i == 0 ? 40 : i == 1 ? 1500 : 8192, 50 + i);
    // The peer returns our packets with their bytes reversed, which shows that it deciphered them
    // and enciphered the result anew, not just sent our bytes back.
    std::reverse(echo.begin(), echo.end());
    EXPECT_EQ(sink.packets[4 + i], echo) << i;
  }
  // Counting from 1, seven data records received give 8 and three sent give 4; the control records
  // do not move the counter.
  EXPECT_EQ(end.receive.counter(), 8u);
  EXPECT_EQ(end.send.counter(), 4u);
  // The addresses are static state shared across the process, so they are cleared for the tests
  // that follow.
  TunnelAddresses::Reset();
}

// Both sides hold the same pairing key and differ only in the password, so the refusal can come
// from nothing else. The script must still exit with 0, because in this mode a refused client is
// the result it expects.
TEST(HandshakePeer, PythonServerRejectsAWrongPassword) {
  if (!HavePythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  test::ScopedDeployment deployment;
  const std::string key = test::KeyText(22);
  PeerRun run;
  ClientHandshakeResult res;
  run.Go("--key " + key + " " + MarkerArg() + " --password right --client-device Cli2 --mode wrong-password",
         [&](const os::SocketPtr& s) {
           SocketByteLink link(s);
           test::FakeClientEnv env;
           GcmContext send, receive;
           ClientHandshakeParams p;
           p.pairing_key = key;
           p.password = "wrong";
           p.device_id = "Cli2";
           p.peer_check.marker = PeerCheckMarker(&p.peer_check.error);
           res = RunClientHandshake(link, env, p, &send, &receive);
         });
  const std::string log = run.Log();
  EXPECT_EQ(run.exit_status, 0) << log;
  EXPECT_EQ(res.error, "Invalid password, please verify and try again") << log;
}

}  // namespace
}  // namespace zr
