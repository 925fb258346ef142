// WanClientCon and WanServerCon: the Internet links of the client and the
// server sessions. Both introduce themselves to the cloud service over a
// cloud link (after a NAT check), get the other side's addresses or a relay,
// and then punch a hole and run UDT over the punched UDP socket, or connect
// both to the relay over TCP. The tunnel's byte stream then runs over the
// relay socket (which wins when both exist) or the UDT socket.
//
// Threads: the session thread runs Connect / Init / Accept / AfterSession /
// Recv; the send-queue thread runs Send at the same time; a stop on any
// thread runs Close / CloseAll, which empties the fields (TCP and UDP sockets
// are shut down, the UDT socket closed, a running UDT rendezvous cancelled)
// so every blocking step returns. Every socket sits in its field from the
// moment it is opened, and every failure path closes it through that field.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/link/link.h"
#include "engine/session/seams.h"
#include "engine/wan/cloud_link.h"
#include "engine/wan/udt_link.h"

namespace zr {

// What the server link needs from the shell and the server session.
struct WanServerEnv {
  // The cloud session key (modified base64) and the link server address of
  // the server's activation.
  std::function<std::string()> session_key_b64;
  std::function<std::string()> link_address;
  // Starts the server restarter (the cloud link went silent or dropped).
  std::function<void()> start_restarter;
  // The server page's activation text.
  std::function<void(const std::string&)> activate_text;
  // Statistics of the session just ended: false when there is no current server.
  struct Stats {
    uint32_t seconds = 0;
    uint64_t bytes_from_client = 0;
    uint64_t bytes_to_client = 0;
  };
  std::function<bool(Stats*)> session_stats;
  // The server's local network address (network order) as the link found it.
  std::function<void(uint32_t)> set_local_address;
};

class WanClientCon : public IClientCon {
 public:
  explicit WanClientCon(SessionHooks hooks = GetSessionHooks());
  ~WanClientCon() override;
  std::string Connect() override;
  int Send(const void* data, size_t length) override;
  int Recv(void* buffer, size_t capacity) override;
  void Close() override;
  bool IsConnected() override;
  std::string ErrorText() override;
  int RecvWithin(void* buffer, size_t capacity, int timeout_ms) override;

  bool relayed() const { return !relay_.empty(); }
  UdtSocket udt() const { return udt_.Get(); }

 private:
  std::string CloudExchange(CloudConnectInfo* info, CloudPeerInfo* peer, std::array<uint8_t, 16>* s);
  void Status(const std::string& text);

  const SessionHooks hooks_;
  int32_t pair_id_ = 0;
  std::array<uint8_t, 16> session_key_{};
  std::string cloud_address_;
  uint32_t connection_id_ = 0;
  os::SocketField relay_;
  os::SocketField udp_;
  os::SocketField cloud_;
  UdtField udt_;
  std::atomic<bool> closed_{false};
};

class WanServerCon : public ICon {
 public:
  WanServerCon(WanServerEnv env, SessionHooks hooks = GetSessionHooks());
  ~WanServerCon() override;
  std::string Init() override;
  int Accept(std::string* address, std::string* reason) override;
  bool AfterSession(const std::string& text) override;
  int Send(const void* data, size_t length) override;
  int Recv(void* buffer, size_t capacity) override;
  std::string ErrorText() override;
  void CloseClient() override;
  void CloseAll() override;
  int RecvWithin(void* buffer, size_t capacity, int timeout_ms) override;

  // The cloud service's id of the current client's connection (it travels
  // apart from Accept's status, which is only 1..INT32_MAX).
  uint32_t connection_id() const { return connection_id_.load(); }
  uint32_t local_address() const { return local_address_.load(); }
  bool relayed() const { return !relay_.empty(); }
  UdtSocket udt() const { return udt_.Get(); }
  bool has_cloud_link() const { return !cloud_.empty(); }

 private:
  int SetUpClient(const std::array<uint8_t, 16>& token, std::string* address, std::string* reason);
  bool SendReport(const CloudSessionReport& report);
  void Restart();
  void ServerStatus(const std::string& text);

  const WanServerEnv env_;
  const SessionHooks hooks_;
  int32_t pair_id_ = 0;
  std::array<uint8_t, 16> session_key_{};
  std::array<uint8_t, 16> s_{};  // S: the link's secret from the LinkHello reply, IV of the messages and pair tokens
  std::atomic<uint32_t> connection_id_{0};
  std::atomic<uint32_t> local_address_{0};
  uint64_t client_start_tick_ = 0;
  os::SocketField relay_;
  os::SocketField udp_;
  os::SocketField cloud_;
  UdtField udt_;
  std::atomic<bool> closed_{false};
};

// The debug token TAZOP in its prefix form with a tail of at most 5
// characters forces the relay; the relay id is the number the tail starts with.
bool RelayForcedByDebugToken(uint32_t* relay_id);
// The link's error text: "TUN%d" with the socket error while a relay socket
// carries it; otherwise `lost_text` for a lost UDT connection, else "WAN%d".
std::string WanLinkErrorText(bool relay, int udt_error, const char* lost_text);

// The tunnel bytes of a WAN link, on whichever path carries it: the relay's
// TCP socket when there is one, else the UDT connection; -1 when neither.
// A timeout_ms below 0 waits without limit.
int WanPathSend(os::SocketField& relay, UdtField& udt, const void* data, size_t length);
int WanPathRecv(os::SocketField& relay, UdtField& udt, void* buffer, size_t capacity, int timeout_ms);

// Installs the WAN links as the sessions' Internet links.
void InstallWanLinks(WanServerEnv env);

}  // namespace zr
