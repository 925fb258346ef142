// The client role's shared state: ClientState, ConnectionPassword, the pair
// id of the pending connection request, and the ClientPlatform seam through
// which the client controllers reach the engine, the cloud request client
// and the other shell modules.
//
// ClientState is one atomic integer (0 idle, 1 a cloud request or a pairing
// under way, 3 the session starting, 2 the tunnel up and the adapter link
// starting, 4 connected). Wherever the client tests a state and then moves
// on from it, it does so with ExchangeClientState, so an off that lands in
// between (state 0) wins and nothing is started behind the user's back.
//
// ClientPlatform: the calls that leave the client module (the session, the
// adapter link, cloud requests, timers, the logon gate's SID text, LAN
// discovery). The program uses the default, which calls the real modules;
// tests install a recording one. Installed once at start-up; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zr {

inline constexpr int kClientIdle = 0;
inline constexpr int kClientRequesting = 1;
inline constexpr int kClientTunnelUp = 2;
inline constexpr int kClientStarting = 3;
inline constexpr int kClientConnected = 4;

int GetClientState();
void SetClientState(int state);
// One atomic step: `to` when the state held `from` (true), else unchanged.
bool ExchangeClientState(int from, int to);
// Sets the state and returns the one it replaced.
int SwapClientState(int to);

// The password typed in the password dialog (decoded), for StartVpnClient.
std::string GetConnectionPassword();
void SetConnectionPassword(const std::string& password);

// The selected server's pair id when the pending client_connect was asked
// (0: none pending); an answer for another server is dropped.
int32_t PendingConnectPairId();
void SetPendingConnectPairId(int32_t pair_id);

class ClientPlatform {
 public:
  virtual ~ClientPlatform() = default;
  // The adapter link (PlatformVpn) runs.
  virtual bool AdapterRunning();
  virtual void StopAdapter();
  // A client session exists (ClientCon).
  virtual bool SessionRunning();
  // ClientCon::Stop("app") on the current session.
  virtual void StopSession();
  // Creates and starts the client session.
  virtual void StartSession(const std::string& pairing_key, const std::string& password, const std::string& device_id);
  virtual void SendSpeedTest(int32_t blocks);
  // The current session's statistics line and byte counter; "" / 0 without one.
  virtual std::string SessionStats();
  virtual uint64_t SessionBytesUp();
  virtual bool SessionPlain();
  // SendCloudRequest / DelayGetUrl.
  virtual void SendRequest(const std::string& name, const std::string& parameters);
  virtual void SendDelayedRequest(const std::string& name, const std::string& parameters);
  // A self-deleting TimerThread with that name and tick.
  virtual void StartTimer(const std::string& name, std::function<bool()> tick);
  // The SID text the logon gate keeps ("" while it has not passed).
  virtual std::string UserSidText();
  // LAN discovery: a new search, and opening a listed device's share.
  virtual void StartLanDiscovery();
  virtual void OpenShare(const std::string& host);
  // Runs the ping tool for the typed host on a thread of its own.
  virtual void StartPing(const std::string& host);
  // Greys the page button out for one second (BlockButtonForOneSecond).
  virtual void BlockButton(const std::string& id);
};

// nullptr restores the default platform.
void SetClientPlatform(std::shared_ptr<ClientPlatform> platform);
std::shared_ptr<ClientPlatform> GetClientPlatform();

}  // namespace zr
