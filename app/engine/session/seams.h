// The sessions' seams toward modules that sit above or beside them: the page
// and the server log (SessionUi), the cloud service (CloudReporter), the
// server's gateway (GatewaySink) and the client's adapter link (AdapterSink).
//
// Each is a small interface; the application installs its implementations
// once with SetSessionHooks, tests install recording fakes. A session copies
// the hooks when it is created and uses that copy for its whole life, so a
// later SetSessionHooks never changes a running session's sinks under it.
// The defaults do nothing (ClientState reads as 1, "connecting", and every
// exchange of it succeeds).
//
// Threads: every call may come from any session thread (the session thread,
// its send queue, its timer, a stop on a page thread); implementations are
// thread-safe and must not call back into the session synchronously except
// where said (OnClientDisconnected may call ClientCon::Stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zr {

class SessionUi {
 public:
  virtual ~SessionUi() = default;
  // Progress texts of a running connection (the current mode's status line).
  virtual void ShowModeStatus(const std::string& text) { (void)text; }
  // Client page.
  virtual void SetClientStatusText(const std::string& text) { (void)text; }
  virtual void ShowClientOff(const std::string& reason) { (void)reason; }
  virtual void OnClientDisconnected(const std::string& reason) { (void)reason; }
  // ClientState of the client page: 0 idle, 1 a cloud request or a pairing
  // under way, 3 the session starting, 2 the tunnel up and the adapter link
  // starting, 4 connected (the first packet went through the tunnel).
  virtual int ClientState() { return 1; }
  virtual void SetClientState(int state) { (void)state; }
  // Moves ClientState from `from` to `to` in one atomic step; false (nothing
  // changed) when it did not hold `from` (the user turned the client off).
  virtual bool ExchangeClientState(int from, int to) {
    (void)from;
    (void)to;
    return true;
  }
  // The user's SID text for SID-protected pairing keys ("" when none).
  virtual std::string UserSidText() { return ""; }
  // Server page.
  virtual void SetServerStatusText(const std::string& text, bool log) {
    (void)text;
    (void)log;
  }
  virtual void OnServerSessionState(const std::string& error) { (void)error; }
  virtual void OnServerClientState(bool connected, const std::string& text) {
    (void)connected;
    (void)text;
  }
  // Turns the server off from the session's own thread (the page controller
  // then calls StopVpnServer).
  virtual void TurnOffServerUi(const std::string& reason) { (void)reason; }
  virtual void AskConfirmClient(const std::string& text) { (void)text; }
  virtual void ShowPairedClientCount() {}
  virtual void ShowMessageBox(const std::string& text) { (void)text; }
  // One line of the server log.
  virtual void WriteServerLog(const std::string& line) { (void)line; }
};

class CloudReporter {
 public:
  virtual ~CloudReporter() = default;
  // The end of a server connection: the query of `end_connect_svr`
  // ("seq=..&pairId=..&conId=..&msg=.."), to be sent a second later.
  virtual void ReportEndConnect(const std::string& query) { (void)query; }
};

class GatewaySink {
 public:
  virtual ~GatewaySink() = default;
  // One IPv4 packet from the client (valid during the call), on the server
  // session's thread.
  virtual void HandleClientPacket(const uint8_t* packet, size_t length) {
    (void)packet;
    (void)length;
  }
  // A client's tunnel is up (its send queue runs): the gateway's answers go
  // to this client from now on. On the server session's thread.
  virtual void OnClientUp() {}
  // Empties the gateway's tables after a client's session.
  virtual void ResetGateway() {}
  // The current PermissionMode code (1..6).
  virtual int PermissionCode() { return 1; }
};

class AdapterSink {
 public:
  virtual ~AdapterSink() = default;
  // Creates and starts the adapter link (PlatformVpn) once the tunnel is up.
  virtual void StartAdapter() {}
  // True while the adapter link runs and is ready for packets.
  virtual bool IsReady() { return false; }
  // One IPv4 packet from the server (valid during the call).
  virtual void WritePacket(const uint8_t* packet, size_t length) {
    (void)packet;
    (void)length;
  }
};

struct SessionHooks {
  std::shared_ptr<SessionUi> ui;
  std::shared_ptr<CloudReporter> cloud;
  std::shared_ptr<GatewaySink> gateway;
  std::shared_ptr<AdapterSink> adapter;
  // This machine's hardware id (the server's device id in the handshake).
  std::string device_id;
};

// The installed hooks, every missing one replaced by its do-nothing default.
SessionHooks GetSessionHooks();
void SetSessionHooks(SessionHooks hooks);

}  // namespace zr
