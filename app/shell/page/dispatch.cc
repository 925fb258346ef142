// The dispatch table's storage; see dispatch.h.
#include "shell/page/dispatch.h"

#include <utility>

namespace zr {

namespace {

// Stores the handlers in one table that lives as long as the process. Setters move whole entries
// in, and the getters return references into the table, not copies. There is no lock, so an entry
// must be in place before another thread reads it. RunFrameShown and VerifyWindowsLogon test their
// entry and skip an empty one; callers of the getters must do the same test.
struct Table {
  RoleHandlers client;
  RoleHandlers server;
  RoleHandlers none;
  MainHandlers main;
  std::function<void()> frame_shown;
  std::function<void(std::string_view)> logon_gate;
};

Table& GetTable() {
  static auto* table = new Table;  // never destroyed: timers may tick during exit
  return *table;
}

}  // namespace

void SetRoleHandlers(int mode, RoleHandlers handlers) {
  // A mode other than 1 or 2 matches neither test, and its handlers are dropped.
  if (mode == kModeClient) GetTable().client = std::move(handlers);
  if (mode == kModeServer) GetTable().server = std::move(handlers);
}

const RoleHandlers& GetRoleHandlers(int mode) {
  if (mode == kModeClient) return GetTable().client;
  if (mode == kModeServer) return GetTable().server;
  return GetTable().none;
}

void SetMainHandlers(MainHandlers handlers) { GetTable().main = std::move(handlers); }

const MainHandlers& GetMainHandlers() { return GetTable().main; }

void SetFrameShownHandler(std::function<void()> handler) { GetTable().frame_shown = std::move(handler); }

void RunFrameShown() {
  if (GetTable().frame_shown) GetTable().frame_shown();
}

void SetLogonGate(std::function<void(std::string_view)> gate) { GetTable().logon_gate = std::move(gate); }

void VerifyWindowsLogon(std::string_view action) {
  if (GetTable().logon_gate) GetTable().logon_gate(action);
}

}  // namespace zr
