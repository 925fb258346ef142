// The building blocks of the WAN set-up: the cloud link opening
// (ExchangeLinkHello, ConnectCloudServer), the relay link (ConnectRelayServer),
// the NAT check against the two address servers (QueryAddressServer,
// CheckNat), and UDP hole punching (SendUdpThread, PunchUdpHole).
//
// Every blocking step runs on the calling link's thread and keeps its socket
// in the caller's SocketField, so a stop on another thread (CloseSocketField)
// wakes it; a step that finds its field emptied ends ("Terminated", or the
// caller's "Connection cancelled"). A socket that a failing step created is
// closed through its field before the failure returns. Probe threads share
// the punching socket; each keeps its own reference and a stop flag, so they
// never outlive their use of it by more than one wait.
//
// Progress texts go to the StatusFn the caller gives (the mode's status line).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/thread.h"
#include "engine/wan/cloud_messages.h"
#include "zr/os/socket.h"

namespace zr {

using StatusFn = std::function<void(const std::string&)>;

// Ports and addresses of the cloud side (host order ports). The ports are
// the deployment values' (the service's own: the link servers on TCP 443,
// the address servers on UDP 3941, the restarter's probe on TCP 3981) until
// SetWanSettings replaces the whole set.
struct WanSettings {
  uint16_t cloud_link_port = 443;
  uint16_t address_server_port = 3941;
  uint16_t probe_port = 3981;
  // Address the punching socket binds to (network order); 0: the address
  // toward the Internet (GetLocalIp).
  uint32_t bind_address = 0;
  int relay_connect_timeout_ms = 10000;
  int udt_connect_timeout_ms = 30000;
  // Binding a random port is tried this often when the port is taken.
  int bind_attempts = 8;
  // Cloud exchanges of one client Connect (the first plus the retries).
  int max_cloud_exchanges = 3;
};
WanSettings GetWanSettings();
void SetWanSettings(const WanSettings& settings);

// Sends the LinkHello with V, reads the 144-byte reply within 10 s and
// decrypts S. False with "Write header err=%d." / "Read header err=%d".
bool ExchangeLinkHello(os::Socket& socket, const std::array<uint8_t, 16>& v, std::array<uint8_t, 16>* s,
                       std::string* reason);

// Opens a cloud link in `field`: "" with the socket left in the field and S,
// or the error text (the field then empty).
std::string ConnectCloudServer(os::SocketField& field, const std::string& address_text, CloudLinkRole role,
                               int32_t pair_id, const uint8_t session_key[16], std::array<uint8_t, 16>* s,
                               const StatusFn& status = {});

// Opens a relay link in `field` (connect with the settings' time-out; a
// close of the field cancels it). True with the socket in the field and the
// own public address and port as the relay saw them; false with the reason
// (the field then empty).
bool ConnectRelayServer(os::SocketField& field, uint32_t expected_connection_id, uint32_t relay_address,
                        uint32_t relay_port, const std::array<uint8_t, 16>& v, uint32_t* public_address,
                        uint32_t* public_port, std::string* reason, const StatusFn& status = {});

// One address-server query on the UDP socket; only a 64-byte datagram from
// `server_address`:port that decrypts to the marker is taken.
bool QueryAddressServer(os::Socket& socket, uint32_t server_address, uint8_t reply[64]);

// The NAT check. Returns 1 with the punching socket in *udp (and the NAT
// fields of info filled), 0 when the address servers are unknown (no socket,
// NatResult 4), -1 when no socket could be bound (the reason).
int CheckNat(CloudConnectInfo* info, os::SocketPtr* udp, std::string* reason, const StatusFn& status = {});

// Sends up to 8 probes, one a second, to one target (all ones: broadcast).
class SendUdpThread : public CThread {
 public:
  SendUdpThread(os::SocketPtr socket, uint32_t address, uint32_t port, uint32_t token)
      : socket_(std::move(socket)), address_(address), port_(port), token_(token) {}
  // Tells the thread to stop (it drops the socket within its next wait).
  void Stop();
  int probes_sent() const { return sent_.load(); }

 protected:
  void Run() override;

 private:
  os::SocketField socket_;
  const uint32_t address_;
  const uint32_t port_;
  const uint32_t token_;
  CSemaphore wake_{0, 1};
  std::atomic<int> sent_{0};
};

// Copies of the punching reply sent to the peer that answered first.
inline constexpr int kProbeReplyCopies = 3;

struct PunchResult {
  uint32_t address = 0;  // where the peer answered from (network order)
  uint16_t port = 0;     // host order
  uint32_t token = 0;
  uint32_t own_public_address = 0;
  uint32_t own_public_port = 0;
  bool from_alternate = false;
};

// Punches towards target (and the alternate when not 0). Only 64-byte probes
// or replies from the target or alternate address are taken (any sender for
// a broadcast target); anything else is skipped. Gives up after timeout_ms or
// when the field is emptied. Ports are host order.
bool PunchUdpHole(os::SocketField& udp, uint32_t target_address, uint16_t target_port, uint32_t token,
                  uint32_t alternate_address, uint16_t alternate_port, int timeout_ms, PunchResult* result);

// Port helpers between host order and Ipv4Endpoint's network order.
os::Ipv4Endpoint MakeEndpoint(uint32_t address, uint16_t port_host);
uint16_t EndpointPort(const os::Ipv4Endpoint& e);

}  // namespace zr
