// Client connection details and statistics (see client_stats.h).
#include "shell/client/client_stats.h"

#include <atomic>
#include <vector>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/gateway/permission.h"
#include "engine/store/prefs.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_state.h"
#include "shell/page/page_calls.h"

namespace zr {

namespace {
// Turns the running session's statistics line and the stored session values into page texts.
// UpdateClientStats posts the counters on each tick and, once the first counter leaves "0", calls
// ShowClientTunnelKind to write the status line. This flag makes that happen once per connection,
// so it has to be cleared before the next one. ShowClientConnectionDetails works apart from the
// tick, from preferences alone.
std::atomic<bool> g_kind_shown{false};
}  // namespace

void SetTunnelKindShown(bool shown) { g_kind_shown.store(shown); }
bool TunnelKindShown() { return g_kind_shown.load(); }

std::string TunnelKindText(int tun_flags, int peer_flags, int relay_id) {
  if (tun_flags == 0) return ", direct";
  if (tun_flags == 99) {
    // The order decides when both bits are set: peer flags 0x90 read as hotspot.
    if ((peer_flags & 0x10) != 0) return ", hotspot";
    if ((peer_flags & 0x80) != 0) return ", local2";
    return ", local";
  }
  // Flags 7 with relay id 12 give ", relayed-nat07-12".
  return FormatString(", relayed-nat%02d-%d", tun_flags, relay_id);
}

bool UpdateClientStats() {
  if (GetClientState() != kClientConnected) return false;
  std::shared_ptr<ClientPlatform> p = GetClientPlatform();
  const std::string line = p->SessionStats();
  // Without a line the old texts stay and the timer keeps running.
  if (!line.empty()) {
    std::vector<std::string> fields = Split(line, '|');
    // A line with fewer fields is padded with empty strings, so the four indexes below stay valid;
    // surplus fields are dropped.
    fields.resize(4);
    PageSetText("cli_txt_bytes_up", fields[0]);
    PageSetText("cli_txt_bytes_down", fields[1]);
    PageSetText("cli_txt_clock", fields[2]);
    PageSetText("cli_txt_bytes_extra", fields[3]);
    // While the counter is "0" the exchange is not evaluated, so the flag stays clear for a later
    // tick.
    if (fields[0] != "0" && !g_kind_shown.exchange(true)) ShowClientTunnelKind();
  }
  return true;
}

void ShowClientTunnelKind() {
  const std::string kind = TunnelKindText(GetPrefInt(keys::session_tun_flags), GetPrefInt(keys::session_peer_flags),
                                          GetPrefInt(keys::session_tunnel_server_id));
  // A tunnel whose payloads travel in clear (debug token GLOSK) says so.
  const char* cipher = GetClientPlatform()->SessionPlain() ? "plain" : "aes-256-gcm";
  SetClientStatusText(FormatString("Tunnel: %s%s", cipher, kind.c_str()));
}

void ShowClientConnectionDetails() {
  const int32_t permission = GetPrefInt(keys::session_offer_permission);
  // The long text without its first word ("Allow"); a code the server did
  // not send reads as the unknown mode's text, never as this device's own.
  const std::string long_text = permission >= 1 && permission <= 6 ? PermissionText(false, permission) : "missing";
  PageSetText("cli_txt_connect_details1", "Permissions:" + (long_text.size() > 5 ? long_text.substr(5) : ""));
  PageSetText("cli_txt_connect_details2",
              FormatString("Client: %s, %s%s", GetPrefString(keys::session_offer_ip).c_str(),
                           IpToString(static_cast<uint32_t>(GetPrefInt(keys::session_my_connect_ip))).c_str(), ""));
  const char* where = "";
  // A cell link wins over wifi; either bit of 0x300 counts as wifi, and with neither the line ends
  // at the address.
  if (GetPrefInt(keys::session_cell_remote) != 0) {
    where = ", cell";
  } else if ((GetPrefInt(keys::session_peer_device_type) & 0x300) != 0) {
    where = ", wifi";
  }
  PageSetText("cli_txt_connect_details3",
              FormatString("Server: %s, %s%s", GetPrefString(keys::session_offer_router).c_str(),
                           GetPrefString(keys::session_final_server_ip).c_str(), where));
  PageShowConnectPanel(true, true);
}

}  // namespace zr
