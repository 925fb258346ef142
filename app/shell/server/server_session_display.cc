// The server session display (see server_session_display.h).
#include "shell/server/server_session_display.h"

#include <mutex>

#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/core/timer_thread.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "engine/session/server_con.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/frame/tray.h"
#include "shell/page/page_calls.h"
#include "shell/server/server_activation.h"
#include "shell/server/server_log.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

// The one running ticker and the session it belongs to (compared by
// address only while the ticker holds that session alive).
struct Ticker {
  // Guards timer and session as a pair, so no reader sees one ticker's timer with another's
  // session. Threads are started and stopped only after it is released.
  std::mutex lock;
  std::shared_ptr<TimerThread> timer;  // under lock
  std::weak_ptr<ServerCon> session;    // under lock
};

Ticker& GetTicker() {
  static auto* ticker = new Ticker;  // never destroyed: ticks may run during exit
  return *ticker;
}

// Decides and swaps under the lock, then stops the old ticker and starts the new one outside it.
// Calling it again for the same session is harmless.
void StartTickerFor(const std::shared_ptr<ServerCon>& s) {
  Ticker& t = GetTicker();
  std::shared_ptr<TimerThread> old;
  std::shared_ptr<TimerThread> timer;
  {
    std::lock_guard<std::mutex> g(t.lock);
    // All three conditions are needed: a stopped timer must be replaced even for the same session,
    // and an ended session locks to null, which cannot equal the live session passed in.
    if (t.timer && !t.timer->stopped() && t.session.lock() == s) return;  // this session's ticker runs
    old = std::move(t.timer);
    // A strong capture would make the timer keep its session alive. Each tick takes its own strong
    // reference instead, and returns false once the session is gone.
    std::weak_ptr<ServerCon> weak = s;
    timer = std::make_shared<TimerThread>("SessionTimer", [weak] {
      std::shared_ptr<ServerCon> mine = weak.lock();
      // The session must be passed explicitly: null means "whichever server is current", and an
      // old ticker would then go on driving its successor's session.
      return mine && UpdateServerStats(mine.get());
    });
    t.timer = timer;
    t.session = s;
  }
  if (old) old->Stop();
  // A result of 0 is taken as a failed start. Stopping the timer keeps the check above from
  // mistaking it for a running ticker, so a later ready report can try again.
  if (CThread::Start(timer) == 0) timer->Stop();
}

}  // namespace

// The text selects the case: non-empty is the reason the session ended, empty means it is ready.
// The off state is shown even if no server is current any more.
void OnServerSessionState(const std::string& text) {
  if (!text.empty()) {
    if (CurrentServer()) StopVpnServer(text);
    ShowServerOff(text);
    return;
  }
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  if (!s) return;
  SetServerLocalAddress(s->local_address());
  // An empty text selects the plain waiting display, without a log line or a change to the connect
  // panel.
  OnServerClientState(false, "");
  StartTickerFor(s);
  TrayServerReady(true);
}

// When connected, the text names the client. Otherwise it is the reason the client left, which is
// also logged, or empty when no client has been there yet.
void OnServerClientState(bool connected, const std::string& text) {
  if (connected) {
    SetServerActivateText("Connected: " + text, true);
    ShowConnectionDetails();
    TrayServerClient(text);
    return;
  }
  ServerPairList().ClearSelection();
  if (text.empty()) {
    SetServerStatusText("Run Zorvane on client device to connect", false);
  } else {
    SetServerStatusText(text, true);
    PageShowConnectPanel(false, false);
    TrayServerClient("");
  }
  SetServerActivateText("Waiting for Connection...", false);
}

void ShowConnectionDetails() {
  const int32_t tun_flags = GetPrefInt(keys::session_tun_flags);
  std::string suffix;
  if (tun_flags == 0) {
    suffix = ", direct";
  } else if (tun_flags == kTunFlagsSameLan) {
    const int32_t peer = GetPrefInt(keys::session_peer_flags);
    // Bit 0x10 is tested first and wins: peer flags of 0x90 have both bits set and show "hotspot",
    // not "local2".
    suffix = (peer & 0x10) ? ", hotspot" : (peer & 0x80) ? ", local2" : ", local";
  } else {
    // The two numbers are joined without a separator, the first padded to two digits: 7 and 12
    // would print as "relayed-0712".
    suffix = FormatString(", relayed-%02d%d", tun_flags, GetPrefInt(keys::session_tunnel_server_id));
  }
  const std::string tunnel = "Tunnel: aes-256-gcm" + suffix;
  PageSetText("svr_txt_status", tunnel);
  WriteServerLog(GetPrefString(keys::pref_last_pairid) + ", " + tunnel);

  const std::string permission = PermissionText(false);
  // The first five characters of the permission text are replaced by this label. The size test
  // gives an empty remainder for a shorter text, where substr(5) would throw.
  const std::string details1 = "Permissions:" + (permission.size() > 5 ? permission.substr(5) : std::string());
  PageSetText("svr_txt_connect_details1", details1);
  WriteServerLog(details1);

  const TunnelAddressSet addresses = TunnelAddresses::Get();
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  const std::string client_address = s ? s->client_address() : std::string();
  PageSetText("svr_txt_connect_details2",
              FormatString("Client: %s, %s%s", IpToString(addresses.client).c_str(), client_address.c_str(),
                           GetPrefInt(keys::session_cell_remote) != 0 ? ", cell" : ""));
  PageSetText("svr_txt_connect_details3",
              FormatString("Server: %s, %s%s", IpToString(addresses.gateway).c_str(),
                           IpToString(static_cast<uint32_t>(GetPrefInt(keys::session_my_connect_ip))).c_str(), ""));
  PageShowConnectPanel(false, true);
}

// The result says whether to keep ticking, not whether something was shown: only a missing or
// different current server gives false, and the waiting cases return true so that the ticker
// survives until a client comes.
bool UpdateServerStats(const ServerCon* session) {
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  if (!s || (session && s.get() != session)) return false;
  if (s->client_address().empty()) return true;
  // A false from SessionTick skips this update only. Whether the ticker ends is left to the
  // current-server check of the next tick.
  if (!s->SessionTick()) return true;
  const uint64_t start = s->start_tick();
  // Authenticating: no tunnel yet, nothing to count.
  if (start == 0) return true;
  // Up and down are seen from the client: what the server received from it counts as up.
  PageSetText("svr_txt_bytes_up", FormatBytes(static_cast<int64_t>(s->bytes_from_client())));
  PageSetText("svr_txt_bytes_down", FormatBytes(static_cast<int64_t>(s->bytes_to_client())));
  // Subtracting the low 32 bits stays right when they wrap between the two readings: start
  // 0xFFFFFF00 and now 0x00000100 give 0x200, or 512 ms. This holds for connections shorter than
  // 2^31 ms.
  const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(os::TickCount64()) - static_cast<uint32_t>(start));
  PageSetText("svr_txt_clock", FormatDuration(elapsed / 1000));
  PageSetText("svr_txt_bytes_extra", (s->upload_limit() != 0 || s->download_limit() != 0) ? "throttled" : "");
  return true;
}

bool ServerTickerRunsFor(const ServerCon* session) {
  Ticker& t = GetTicker();
  std::lock_guard<std::mutex> g(t.lock);
  return t.timer && !t.timer->stopped() && t.session.lock().get() == session;
}

void StopServerTicker() {
  Ticker& t = GetTicker();
  std::shared_ptr<TimerThread> timer;
  {
    std::lock_guard<std::mutex> g(t.lock);
    // Moving the pointer out leaves the field null, so the next ready report starts a fresh
    // ticker, even for the same session.
    timer = std::move(t.timer);
    t.session.reset();
  }
  if (timer) timer->Stop();
}

}  // namespace zr
