// ClientState, ConnectionPassword and the default ClientPlatform (see
// client_state.h). The state and the pending pair id are atomics; the
// password sits behind a mutex and is wiped when replaced.
#include "shell/client/client_state.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/adapter/adapter_link.h"
#include "engine/core/slot.h"
#include "engine/core/timer_thread.h"
#include "engine/session/client_con.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_ping.h"
#include "shell/cloud/cloud_client.h"
#include "shell/discovery/discovery.h"
#include "shell/page/app_state.h"

namespace zr {

namespace {

// Holds the client's shared state for threads of several modules, and the default platform through
// which client code reaches sessions, the adapter link, cloud requests and timers. The state and
// pending pair id are atomics, while the password is touched only under its mutex. The platform's
// session methods look up the current session at each call, so none keeps a pointer to an ended
// one. GetClientPlatform prefers the platform that was set and otherwise hands out one shared
// default.
std::atomic<int> g_state{kClientIdle};
std::atomic<int32_t> g_pending_pair_id{0};

std::mutex& PasswordLock() {
  static auto* m = new std::mutex;  // never destroyed: threads may read it during exit
  return *m;
}
// The reference may be used only while PasswordLock is held; callers outside get a copy instead.
std::string& Password() {
  static auto* p = new std::string;
  return *p;
}

Slot<ClientPlatform>& PlatformSlot() {
  static auto* slot = new Slot<ClientPlatform>;
  return *slot;
}

}  // namespace

int GetClientState() { return g_state.load(); }
void SetClientState(int state) { g_state.store(state); }
// Of two threads racing to make the same change, only one gets true, so that one can do the
// follow-up work. The state actually found is not passed back on failure.
bool ExchangeClientState(int from, int to) { return g_state.compare_exchange_strong(from, to); }
// Sets the state whatever it was and returns the previous one in the same atomic step, so no
// change in between is missed.
int SwapClientState(int to) { return g_state.exchange(to); }

std::string GetConnectionPassword() {
  std::lock_guard<std::mutex> g(PasswordLock());
  return Password();
}

void SetConnectionPassword(const std::string& password) {
  std::lock_guard<std::mutex> g(PasswordLock());
  // Overwritten before the assignment, since a shorter password could leave the old tail in the
  // buffer and a longer one could move to new memory with the old text left behind.
  std::fill(Password().begin(), Password().end(), '\0');
  Password() = password;
}

int32_t PendingConnectPairId() { return g_pending_pair_id.load(); }
void SetPendingConnectPairId(int32_t pair_id) { g_pending_pair_id.store(pair_id); }

// ---- The default platform: the real modules ----

bool ClientPlatform::AdapterRunning() { return RunningAdapterLink().Get() != nullptr; }
void ClientPlatform::StopAdapter() { StopAdapterLink(); }
bool ClientPlatform::SessionRunning() { return CurrentClient().Get() != nullptr; }

void ClientPlatform::StopSession() {
  // The local shared pointer keeps the session alive until Stop returns, even if the slot is
  // cleared meanwhile.
  if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) c->Stop("app");
}

void ClientPlatform::StartSession(const std::string& pairing_key, const std::string& password,
                                  const std::string& device_id) {
  ClientCon::StartSession(pairing_key, password, device_id);
}

void ClientPlatform::SendSpeedTest(int32_t blocks) {
  if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) c->SendSpeedTest(blocks);
}

std::string ClientPlatform::SessionStats() { return FormatClientStats(); }

uint64_t ClientPlatform::SessionBytesUp() {
  std::shared_ptr<ClientCon> c = CurrentClient().Get();
  return c ? c->bytes_up() : 0;
}

bool ClientPlatform::SessionPlain() {
  std::shared_ptr<ClientCon> c = CurrentClient().Get();
  // False means either no session or a session that is not plain; the caller cannot tell which.
  return c && c->plain();
}

void ClientPlatform::SendRequest(const std::string& name, const std::string& parameters) {
  SendCloudRequest(name, parameters);
}

void ClientPlatform::SendDelayedRequest(const std::string& name, const std::string& parameters) {
  DelayGetUrl::Send(name, parameters);
}

void ClientPlatform::StartTimer(const std::string& name, std::function<bool()> tick) {
  // The tick moves into the timer thread, so whatever it captures must stay valid there; the
  // pairing countdown captures a weak pointer for this reason.
  CThread::Start(std::make_shared<TimerThread>(name, std::move(tick)));
}

std::string ClientPlatform::UserSidText() { return GetUserSidText(); }

// The zr:: is needed: the unqualified name would find this method and recurse without end.
void ClientPlatform::StartLanDiscovery() { zr::StartLanDiscovery(); }

void ClientPlatform::OpenShare(const std::string& host) { OpenDiscoveredShare(host); }

void ClientPlatform::StartPing(const std::string& host) { CThread::Start(std::make_shared<IcmpThread>(host)); }

void ClientPlatform::BlockButton(const std::string& id) {
  CThread::Start(std::make_shared<BlockButtonForOneSecond>(id));
}

void SetClientPlatform(std::shared_ptr<ClientPlatform> platform) { PlatformSlot().Set(std::move(platform)); }

std::shared_ptr<ClientPlatform> GetClientPlatform() {
  // Read once into a local, so a platform swapped in by another thread cannot come between the
  // test and the return. Setting an empty pointer brings the default back.
  std::shared_ptr<ClientPlatform> p = PlatformSlot().Get();
  if (p) return p;
  static auto* fallback = new std::shared_ptr<ClientPlatform>(std::make_shared<ClientPlatform>());
  return *fallback;
}

}  // namespace zr
