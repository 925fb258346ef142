// The server restarter (see server_restarter.h).
#include "shell/server/server_restarter.h"

#include "engine/config/deployment.h"
#include "engine/core/net.h"
#include "engine/core/random.h"
#include "engine/core/slot.h"
#include "engine/core/text.h"
#include "engine/store/prefs.h"
#include "engine/wan/cloud_link.h"
#include "shell/page/page_calls.h"
#include "shell/server/server_activation.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

// A thread of its own counts down, checks that the cloud link address accepts a TCP connection and
// that the cloud domain resolves, and then asks for the server again through RequestServerWait.
// RestartSchedule decides the steps: each returns the tick of the next one, or 0 to end the run.
// SvrRestarter supplies the sleeping loop and the network checks. A failed check starts another
// countdown, without a limit on attempts. The pending flag tells other code that a restart is
// still to come, and the Running slot lets a stop reach the current thread.
std::atomic<bool> g_pending{false};

Slot<SvrRestarter>& Running() {
  static auto* slot = new Slot<SvrRestarter>;  // never destroyed: a restarter may end during exit
  return *slot;
}

// The permissions under which a server on another network must not come back.
bool AllowsLocalNetwork(const std::string& permission) {
  return permission == "lan" || permission == "lancast" || permission == "all";
}

// The IPv4 part of the cloud-link address text ("a.b.c.d" or "a.b.c.d:port").
uint32_t LinkServerAddress() {
  std::string text = ServerCloudLinkAddress();
  const size_t colon = text.find(':');
  if (colon != std::string::npos) text.resize(colon);
  uint32_t address = 0;
  return os::ParseIpv4Address(text, &address) ? address : 0;
}

}  // namespace

// Gives each byte its own tick length from 1000 to 1255 ms: 7 gives 1007, 6 gives 1000 + 250 =
// 1250. The final modulo matters for 0 alone, which gives 1000 instead of 1256.
uint32_t RestartTickFromByte(uint8_t b) { return 1000u + ((b & 1) ? b : (256u - b) % 256u); }

uint64_t RestartSchedule::Begin(uint64_t now) {
  countdown_ = kRestartFirstCountdown;
  counting_ = false;
  return now + tick_ms_;
}

uint64_t RestartSchedule::Fail(uint64_t now, const char* text) {
  SetServerStatusText(text, false);
  SetServerActivateText("Restart failed, trying again...", false);
  countdown_ = kRestartRetryCountdown;
  counting_ = false;
  return now + tick_ms_;
}

uint64_t RestartSchedule::Step(uint64_t now) {
  // Loads the counter once per countdown. From 3, three calls show 3, 2 and 1, and the fourth goes
  // on to the checks.
  if (!counting_) {
    counting_ = true;
    left_ = countdown_;
  }
  if (left_ > 0) {
    if (env_.Stopped()) return 0;
    SetServerActivateText(FormatString("Restarting server in %d seconds...", left_), false);
    --left_;
    return now + tick_ms_;
  }
  if (env_.Stopped()) return 0;
  SetServerActivateText("Verifying service connection...", false);
  const uint32_t probe_address = env_.Probe();
  // Tested before the result, because a stopped probe also returns 0 and would otherwise be shown
  // as a failed connection.
  if (env_.Stopped()) return 0;
  if (probe_address == 0) return Fail(now, "Restart unable to connect to service");
  // A different local address suggests another network, whose devices the clients would then reach
  // under these permissions. Under the others the restart goes on.
  if (probe_address != ServerLocalAddress() && AllowsLocalNetwork(GetPrefString(keys::pref_svr_permission))) {
    // Clears the pending flag first, since ShowServerOff leaves out its message box while a
    // restart is pending.
    StopServerRestarter();
    ShowServerOff("Network connectivity changed. Server turned off.",
                  "VPN server deactivated to protect local permissions.");
    return 0;
  }
  const bool resolved = env_.ResolveCloudDomain();
  if (env_.Stopped()) return 0;
  if (!resolved) return Fail(now, "Restart unable to verify DNS.");
  g_pending.store(false);
  PageSetActiveButton("svr_btn_on");
  RequestServerWait();
  return 0;
}

// ---- The thread --------------------------------------------------------------------

SvrRestarter::~SvrRestarter() { Running().ClearIf(this); }

void SvrRestarter::Stop() {
  // The flag is set before the socket is closed. Probe reads it after storing the socket and again
  // after connecting, so it returns 0 whichever way the two threads cross.
  stop_.store(true);
  CloseSocketField(probe_);
}

void SvrRestarter::Run() {
  uint8_t b = 0;
  RandomBytes(1, &b);
  RestartSchedule schedule(*this, RestartTickFromByte(b));
  uint64_t next = schedule.Begin(os::TickCount64());
  while (next != 0 && !stop_.load()) {
    const uint64_t now = os::TickCount64();
    // A stop does not interrupt this sleep; it takes effect after one tick at most.
    if (now < next) os::SleepMs(next - now);
    next = schedule.Step(os::TickCount64());
  }
  // The run is over: it no longer counts as the running restarter.
  Running().ClearIf(this);
}

uint32_t SvrRestarter::Probe() {
  const uint32_t address = LinkServerAddress();
  if (address == 0) return 0;
  os::SocketPtr socket = os::Socket::Open(os::SocketKind::kTcp);
  if (!socket) return 0;
  probe_.Set(socket);
  // A stop between the test and the Set above is seen here.
  if (stop_.load()) {
    CloseSocketField(probe_);
    return 0;
  }
  uint32_t local = 0;
  // The local address is read only once connected, when the system has chosen the interface. On
  // failure it stays 0, which Step takes as no service.
  if (ConnectWithTimeout(*socket, MakeEndpoint(address, GetWanSettings().probe_port), kRestartProbeTimeoutMs) == 0) {
    os::Ipv4Endpoint ep;
    if (socket->GetLocal(&ep) == 0) local = ep.addr;
  }
  CloseSocketField(probe_);
  return stop_.load() ? 0 : local;
}

bool SvrRestarter::ResolveCloudDomain() {
  const std::optional<Deployment> d = GetDeployment();
  return d && !d->cloud_domain.empty() && ResolveHost(d->cloud_domain) != 0;
}

// ---- Start and stop ---------------------------------------------------------------

void StartServerRestarter() {
  if (GetPrefInt(keys::pref_svr_keep_active) == 0) return;
  const uint64_t now = os::TickCount64();
  if (now - ServerStartTick() <= kRestartAfterStartMs) return;
  // Set before the thread starts, so that it cannot overwrite the clearing done by the thread
  // itself.
  g_pending.store(true);
  auto restarter = std::make_shared<SvrRestarter>();
  // Never two at once: one that still runs ends at its next check.
  if (std::shared_ptr<SvrRestarter> old = Running().Set(restarter)) old->Stop();
  if (CThread::Start(restarter) == 0) {
    Running().ClearIf(restarter.get());
    g_pending.store(false);
  }
}

void StopServerRestarter() {
  g_pending.store(false);
  // Taking it empties the slot, so a second call finds nothing to stop. The thread is told to end
  // but not waited for.
  if (std::shared_ptr<SvrRestarter> r = Running().Take()) r->Stop();
}

bool ServerRestartPending() { return g_pending.load(); }

std::shared_ptr<SvrRestarter> RunningServerRestarter() { return Running().Get(); }

}  // namespace zr
