// See app_state.h.
#include "shell/page/app_state.h"

#include <atomic>
#include <mutex>

namespace zr {

namespace {

// Keeps the user SID text and the one-use connect ticket for the whole process. The text is copied
// in and out under the mutex, so no caller holds a reference into it; the ticket is a lone atomic
// flag.
struct State {
  std::mutex lock;
  std::string sid_text;
  std::atomic<bool> connect_granted{false};
};

State& GetState() {
  static auto* state = new State;  // never destroyed: sessions read it during exit
  return *state;
}

}  // namespace

std::string GetUserSidText() {
  std::lock_guard<std::mutex> guard(GetState().lock);
  return GetState().sid_text;
}

void SetUserSidText(std::string_view sid_text) {
  std::lock_guard<std::mutex> guard(GetState().lock);
  GetState().sid_text = std::string(sid_text);
}

void GrantAuthenticatedConnect() { GetState().connect_granted.store(true); }

// exchange reads and clears in one step, so two callers at once cannot both get true. Two grants
// before a take still count as one.
bool TakeAuthenticatedConnect() { return GetState().connect_granted.exchange(false); }

}  // namespace zr
