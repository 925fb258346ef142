// zr_testpeer: a command-line test driver that runs one server session or one
// client session of the direct LAN link as a process, until the shell exists.
// Not part of the product.
//
//   zr_testpeer server --key KEY [--pair-id N] [--name NAME] [--port P] [--bind A]
//   zr_testpeer client --key KEY [--server A] [--port P] [--password P] [--device ID]
//   (--password on a server: the connection password its clients must give)
//                      [--adapter 1]
//   zr_testpeer server ... [--gateway PERMISSION]
//
// --adapter 1: the client runs the real adapter link (the driver host's
// control device) instead of printing packets; --gateway PERMISSION: the
// server runs the real gateway with that permission text ("all", "lan", ...).
//
// The store root is $ZORVANE_ROOT, the deployment file $ZORVANE_DEPLOYMENT.
// With --link wan the session runs over the Internet link: the driver gets
// its session values from the cloud service first (testpeer_wan.h);
// --wan-link-port / --wan-address-port / --wan-bind move the cloud link and
// address-server ports and the punching socket's address (tests).
// Every status text, page event and log line is printed to stdout as
// "event: text", one line each. Commands are read from stdin, one a line:
//   send TEXT     one data packet with TEXT to the peer
//   speed N       (client) a speed test of N blocks
//   end17 R       (server) a type-17 record with reason R
//   stop          (client) ClientCon::Stop; (server) StopVpnServer
//   sendfile PATH sends a file as data records (testpeer_wan.h)
//   recvfile PATH writes the next received file to PATH
//   path          the WAN link's path: "path: udt", "path: relay"
//   udtstats      the WAN link's UDT counters (send period, windows, packets)
//   discover      (client) one LAN discovery run; its reports as "discover: TEXT"
//   quit          ends the process
// The server runs a one-second session timer that calls ServerSessionTick;
// the client's KeepAliveTimer runs as in the product.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/adapter/adapter_link.h"
#include "engine/core/text.h"
#include "engine/core/timer_thread.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/permission.h"
#include "engine/link/link.h"
#include "engine/session/client_con.h"
#include "engine/session/seams.h"
#include "engine/session/server_con.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/discovery/discovery.h"
#include "testpeer_wan.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

std::mutex g_out_lock;

void Print(const char* event, const std::string& text) {
  std::lock_guard<std::mutex> g(g_out_lock);
  std::printf("%s: %s\n", event, text.c_str());
  std::fflush(stdout);
}

// Set when the client runs the real adapter link or the server the gateway.
std::atomic<bool> g_adapter_link{false};
std::atomic<bool> g_gateway{false};

// The gateway's answers go to the current server session's client.
class ServerPacketSink : public ClientPacketSink {
 public:
  bool SendPacketToClient(const uint8_t* p, size_t n) override {
    std::shared_ptr<ServerCon> s = CurrentServer().Get();
    return s && s->QueueDataRecord(p, n);
  }
  std::shared_ptr<void> BeginBatch() override {
    std::shared_ptr<ServerCon> s = CurrentServer().Get();
    return s ? s->BeginBatch() : nullptr;
  }
};

class PrintUi : public SessionUi {
 public:
  void ShowModeStatus(const std::string& t) override { Print("status", t); }
  void SetClientStatusText(const std::string& t) override { Print("client_status", t); }
  void ShowClientOff(const std::string& t) override { Print("client_off", t); }
  void OnClientDisconnected(const std::string& t) override {
    Print("client_disconnected", t);
    // The page controller's part: the adapter link ends with the client.
    if (g_adapter_link) StopAdapterLink();
  }
  int ClientState() override { return state.load(); }
  void SetClientState(int s) override {
    state = s;
    Print("client_state", std::to_string(s));
  }
  // The driver has no off of its own: any state but 0 moves on.
  bool ExchangeClientState(int, int to) override {
    int now = state.load();
    do {
      if (now == 0) return false;
    } while (!state.compare_exchange_weak(now, to));
    Print("client_state", std::to_string(to));
    return true;
  }
  void SetServerStatusText(const std::string& t, bool) override { Print("server_status", t); }
  void OnServerSessionState(const std::string& e) override { Print("server_state", e.empty() ? "up" : e); }
  void OnServerClientState(bool c, const std::string& t) override {
    if (c && g_gateway) SetClientPacketSink(std::make_shared<ServerPacketSink>());
    Print(c ? "client_on" : "client_gone", t);
  }
  void ShowMessageBox(const std::string& t) override { Print("message_box", t); }
  void TurnOffServerUi(const std::string& t) override {
    Print("turn_off", t);
    StopVpnServer(t);
  }
  void AskConfirmClient(const std::string& t) override { Print("confirm", t); }
  void WriteServerLog(const std::string& t) override { Print("log", t); }
  std::atomic<int> state{1};
};

class PrintCloud : public CloudReporter {
 public:
  void ReportEndConnect(const std::string& q) override { Print("report", q); }
};

testpeer::FileSink g_files(Print);

class PrintGateway : public GatewaySink {
 public:
  void HandleClientPacket(const uint8_t* p, size_t n) override {
    if (g_files.Take(p, n)) return;
    Print("packet", std::string(reinterpret_cast<const char*>(p), n));
  }
  void ResetGateway() override { Print("gateway_reset", ""); }
};

class PrintAdapter : public AdapterSink {
 public:
  bool IsReady() override { return true; }
  void StartAdapter() override { Print("adapter_start", ""); }
  void WritePacket(const uint8_t* p, size_t n) override {
    if (g_files.Take(p, n)) return;
    Print("packet", std::string(reinterpret_cast<const char*>(p), n));
  }
};

class RealGateway : public GatewaySink {
 public:
  void HandleClientPacket(const uint8_t* p, size_t n) override { zr::HandleClientPacket(p, n); }
  void ResetGateway() override {
    zr::ResetGateway();
    Print("gateway_reset", "");
  }
  int PermissionCode() override { return CurrentPermissionMode(); }
};

// The adapter link's call-outs, printed, then as in the product.
class PrintAdapterEnv : public AdapterLinkEnv {
 public:
  void NotifyVpnConnectResult(const std::string& t) override {
    Print("adapter_result", t.empty() ? "connected" : t);
    AdapterLinkEnv::NotifyVpnConnectResult(t);
  }
  void NotifyServicePipe(uint32_t v) override {
    Print("pipe_notice", std::to_string(v));
    AdapterLinkEnv::NotifyServicePipe(v);
  }
};

struct Args {
  std::string role, key, name = "Peer", server = "127.0.0.1", password, device = "TstDev1", bind, gateway;
  bool adapter = false;
  int pair_id = 7;
  int port = kLanTunnelPort;
  std::string link = "lan";
  testpeer::WanOptions wan;
};

constexpr char kUsage[] =
    "usage: zr_testpeer server|client --key KEY [options]\n"
    "Runs one server or client session as a process (a test driver; see the file's head).\n"
    "  --key KEY             the pairing key (required)\n"
    "  --name NAME           server: the paired client's name (Peer)\n"
    "  --pair-id N           the pairing's id (7)\n"
    "  --server ADDRESS      client: the server's address (127.0.0.1)\n"
    "  --port P              the LAN tunnel port\n"
    "  --bind ADDRESS        the address the LAN link binds\n"
    "  --password TEXT       client: the connection password\n"
    "  --device ID           client: this device's id (TstDev1)\n"
    "  --adapter 1           client: run the real adapter link (the driver host)\n"
    "  --gateway PERMISSION  server: run the real gateway with that permission\n"
    "  --link lan|wan        the LAN link or the Internet link (lan)\n"
    "  --wan-link-port P, --wan-address-port P, --wan-bind ADDRESS   cloud ports and the punching address\n"
    "Commands on stdin: send TEXT, speed N, end17 R, stop, sendfile PATH, recvfile PATH, path, udtstats, quit.\n";

// "" when the arguments are usable, "help" for --help, else what is wrong.
std::string ParseArgs(int argc, char** argv, Args* a) {
  if (argc < 2) return "a role (server or client) is needed";
  a->role = argv[1];
  if (a->role == "--help" || a->role == "-h") return "help";
  for (int i = 2; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") return "help";
    if (i + 1 >= argc) return k + " needs a value";
    const std::string v = argv[i + 1];
    if (k == "--key")
      a->key = v;
    else if (k == "--name")
      a->name = v;
    else if (k == "--server")
      a->server = v;
    else if (k == "--password")
      a->password = v;
    else if (k == "--device")
      a->device = v;
    else if (k == "--bind")
      a->bind = v;
    else if (k == "--gateway")
      a->gateway = v;
    else if (k == "--adapter")
      a->adapter = v == "1";
    else if (k == "--pair-id")
      a->pair_id = StringToInt(v);
    else if (k == "--port")
      a->port = StringToInt(v);
    else if (k == "--link")
      a->link = v;
    else if (k == "--wan-link-port")
      a->wan.link_port = StringToInt(v);
    else if (k == "--wan-address-port")
      a->wan.address_port = StringToInt(v);
    else if (k == "--wan-bind")
      a->wan.bind = v;
    else
      return "unknown argument " + k;
  }
  if (a->role != "server" && a->role != "client") return "unknown role " + a->role + " (server or client)";
  if (a->key.empty()) return "--key is needed";
  if (a->port <= 0 || a->port >= 65536) return "bad --port";
  if (a->link != "lan" && a->link != "wan") return "unknown --link " + a->link + " (lan or wan)";
  return "";
}

int Main(int argc, char** argv) {
  Args a;
  const std::string problem = ParseArgs(argc, argv, &a);
  if (problem == "help") {
    std::printf("%s", kUsage);
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "zr_testpeer: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  LanPorts ports;
  ports.tunnel_port = static_cast<uint16_t>(a.port);
  if (!a.bind.empty() && !os::ParseIpv4Address(a.bind, &ports.bind_address)) {
    std::fprintf(stderr, "zr_testpeer: bad --bind address %s\n", a.bind.c_str());
    return 2;
  }
  SetLanPorts(ports);
  auto ui = std::make_shared<PrintUi>();
  SessionHooks hooks;
  hooks.ui = ui;
  hooks.cloud = std::make_shared<PrintCloud>();
  hooks.gateway = std::make_shared<PrintGateway>();
  hooks.adapter = std::make_shared<PrintAdapter>();
  if (!a.gateway.empty() && a.role == "server") {
    g_gateway = true;
    SetPermission(a.gateway);
    SetGatewayLog([](const std::string& line) { Print("gateway_log", line); });
    hooks.gateway = std::make_shared<RealGateway>();
  }
  if (a.adapter && a.role == "client") {
    g_adapter_link = true;
    hooks.adapter = MakeAdapterLinkSink(std::make_shared<PrintAdapterEnv>());
  }
  hooks.device_id = a.device;
  SetSessionHooks(hooks);

  const bool server = a.role == "server";
  const bool wan = a.link == "wan";
  std::shared_ptr<TimerThread> timer;
  if (server) {
    SetPrefInt(keys::pref_svr_lan_or_wan, wan ? 0 : 1);
    // --password on a server: its clients must give it.
    SetPrefString(keys::pref_svr_password, a.password);
    a.wan.server_password = !a.password.empty();
    PairList& list = ServerPairList();
    std::string error;
    if (!list.Load(keys::pref_svr_paired_clients, &error) ||
        (!list.Find(a.pair_id) && !list.Add(a.pair_id, a.key, a.name, "", &error))) {
      Print("error", error);
      return 1;
    }
    if (wan) {
      const std::string err = testpeer::PrepareWan(true, a.pair_id, a.key, a.wan, Print);
      if (!err.empty()) {
        Print("error", err);
        return 1;
      }
    }
    StartVpnServer();
    timer = std::make_shared<TimerThread>("SessionTimer", [] {
      ServerSessionTick();
      return true;
    });
    CThread::Start(timer);
  } else {
    SetPrefInt(keys::pref_cli_lan_or_wan, wan ? 0 : 1);
    if (wan) {
      // The client's own pairing list holds the server, as after a pairing.
      PairList& list = ClientPairList();
      std::string error;
      if (!list.Load(keys::pref_cli_paired_servers, &error) ||
          (!list.Find(a.pair_id) && !list.Add(a.pair_id, a.key, a.name, "", &error)) || !list.Select(a.pair_id)) {
        Print("error", error);
        return 1;
      }
      const std::string err = testpeer::PrepareWan(false, a.pair_id, a.key, a.wan, Print);
      if (!err.empty()) {
        Print("error", err);
        return 1;
      }
    }
    SetPrefString(keys::pref_cli_server_ip, a.server);
    // The page shows and clears the last session's reason before a new one.
    SetPrefString(keys::session_connect_err, "");
    ClientCon::StartSession(a.key, a.password, a.device);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "quit") break;
    if (cmd == "send") {
      const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
      if (server) {
        std::shared_ptr<ServerCon> s = CurrentServer().Get();
        Print("sent", s && s->QueueDataRecord(p, rest.size()) ? "1" : "0");
      } else {
        SendPacketToServer(p, rest.size());
        Print("sent", "1");
      }
    } else if (cmd == "speed" && !server) {
      std::shared_ptr<ClientCon> c = CurrentClient().Get();
      Print("speed", c && c->SendSpeedTest(StringToInt(rest)) ? "1" : "0");
    } else if (cmd == "stats" && !server) {
      Print("stats", FormatClientStats());
    } else if (cmd == "end17" && server) {
      std::shared_ptr<ServerCon> s = CurrentServer().Get();
      Print("sent",
            s && s->QueueControl(TunnelRecordType::kServerEnd, static_cast<uint32_t>(StringToInt(rest))) ? "1" : "0");
    } else if (cmd == "recvfile") {
      Print("recvfile", g_files.Open(rest) ? "1" : "0");
    } else if (cmd == "sendfile") {
      int64_t sent = -1;
      if (server) {
        std::shared_ptr<ServerCon> s = CurrentServer().Get();
        // As the gateway's relays do: hold back while the client's queue is
        // above its mark (the server drops data records far beyond it).
        if (s) {
          sent = testpeer::SendFile(rest, [&s](const uint8_t* p, size_t n) {
            for (int i = 0; i < 30000; ++i) {
              std::shared_ptr<WriteClientQueue> q = CurrentClientQueue().Get();
              if (!q || !q->IsAboveHighWater()) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return s->QueueDataRecord(p, n);
          });
        }
      } else if (CurrentClient().Get()) {
        sent = testpeer::SendFile(rest, [](const uint8_t* p, size_t n) {
          SendPacketToServer(p, n);
          return true;
        });
      }
      Print("file_sent", std::to_string(sent));
    } else if (cmd == "path") {
      std::string path = "none";
      if (server) {
        if (std::shared_ptr<ServerCon> s = CurrentServer().Get())
          path = testpeer::WanPathOf(dynamic_cast<WanServerCon*>(&s->link()));
      } else if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) {
        path = testpeer::WanPathOf(dynamic_cast<WanClientCon*>(&c->link()));
      }
      Print("path", path);
    } else if (cmd == "udtstats") {
      std::string stats = "none";
      if (server) {
        if (std::shared_ptr<ServerCon> s = CurrentServer().Get())
          stats = testpeer::UdtStatsOf(dynamic_cast<WanServerCon*>(&s->link()));
      } else if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) {
        stats = testpeer::UdtStatsOf(dynamic_cast<WanClientCon*>(&c->link()));
      }
      Print("udtstats", stats);
    } else if (cmd == "discover" && !server) {
      SetDiscoveryReportSink([](const std::string& t) { Print("discover", t); });
      Print("discover_started", StartLanDiscovery() ? "1" : "0");
    } else if (cmd == "stop") {
      if (server) {
        StopVpnServer("Stopped by the driver");
      } else if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) {
        c->Stop("app");
      }
      Print("stopped", "");
    }
  }
  if (timer) timer->Stop();
  StopLanDiscovery(1000);
  StopAdapterLink();
  StopVpnServer("quit");
  if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) c->Stop("quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
