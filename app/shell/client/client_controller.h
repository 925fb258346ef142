// The client page controller: the client frame's buttons and dialogs, the
// client-off and connected states, the stop of a running client and the
// choice of the paired server the client connects to.
//
// The road from the on button to a running session (cloud requests, their
// answers, StartVpnClient, the end-of-connection report) is client_connect;
// the pairing thread is client_pairing; the connected texts are
// client_stats; the ping tool is client_ping.
//
// Threads: OnClientPageReady, OnClientButton, OnClientDialogInput and
// CancelPairing run on the UI thread. ShowClientOff, SetClientStatusText,
// OnClientConnected, OnClientDisconnected and OnClientVpnConnectResult are also
// called from the cloud request threads, the pairing thread, the session's
// threads and the adapter link's threads; they reach the page only through
// posted page calls and the window only through the tray calls that are safe
// on any thread. ClientState changes that depend on the state found are
// compare-exchanges (client_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/thread.h"
#include "engine/store/pair_list.h"

namespace zr {

void OnClientPageReady();
void OnClientButton(std::string_view id);
void OnClientDialogInput(std::string_view id, std::string_view input);

void SetClientStatusText(std::string_view text);
// The client-off state: ClientState 0, the reason in the status line (the
// empty reason reads "Toggle to establish VPN connection"), a counted
// connection reported once, the toggle on off; with `box` also a message box.
void ShowClientOff(std::string_view reason, bool box = false);
// The first packet went through the tunnel. False when the client was turned
// off meanwhile (nothing is shown then).
bool OnClientConnected();
// Stops whatever of the client runs and shows the client-off state.
void OnClientDisconnected(std::string_view reason);
// The adapter link's result: "" connected (then, with `tray`, the tray shows
// it), else the reason the link ended.
void OnClientVpnConnectResult(std::string_view text, bool tray);
// The pairing dialog was cancelled.
void CancelPairing();

void SelectServer(int32_t pair_id);
void ShowSelectedServer();
void ShowServerAddress();

// A copy of the selected paired server, if one is selected.
std::optional<PairEntry> SelectedServer();

// Greys a page button out for one second (started as a thread).
class BlockButtonForOneSecond : public CThread {
 public:
  explicit BlockButtonForOneSecond(std::string id) : id_(std::move(id)) {}

 protected:
  void Run() override;

 private:
  const std::string id_;
};

// The one password form of both sides: the page sends the password as the
// modified base64 of its UTF-8 bytes, and that text is what the session
// proves (the server keeps and compares the same text). True when the input
// is exactly such a text and the password has 4 to 32 bytes.
bool IsPagePassword(std::string_view input);

}  // namespace zr
