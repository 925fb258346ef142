// The gateway's permission filter: which destinations the client may reach.
//
// The mode comes from the `pref_svr_permission` text ("internet", "lan",
// "lancast", "localhost", "all", or "custom|<whitelist>"). SetPermission
// parses a text into a new mode and list first and installs them under the
// permission lock; the tests read them under the same lock, from any relay
// thread. The lock is a leaf: nothing else is locked while it is held.
// Addresses and ports are in network order as in packets unless a field
// says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

enum PermissionMode : int32_t {
  kPermInternet = 1,
  kPermLan = 2,
  kPermLanCast = 3,
  kPermLocalhost = 4,
  kPermAll = 5,
  kPermCustom = 6,
};

struct WhitelistEntry {
  uint32_t address = 0;       // host order
  int32_t prefix_length = 0;  // 0 (absent) or 1..32
  int32_t port = 0;           // host order; 0 matches every port
};

// Parses and installs the permission text ("" means "internet").
void SetPermission(std::string_view text);
// Installs the stored `pref_svr_permission` (called when the server starts).
void LoadPermissionFromPrefs();

// The current mode code (1..6).
int32_t CurrentPermissionMode();
// The whitelist of the current mode (a copy; empty unless mode 6).
std::vector<WhitelistEntry> CurrentWhitelist();

bool IsAddressAllowed(uint32_t address);
bool IsEndpointAllowed(uint32_t address, uint16_t port);

// The display text of the current mode (override 0) or of the given code.
std::string PermissionText(bool short_text, int32_t mode_override = 0);

// True for 0/8, 10/8, 127/8, 255/8, multicast, 169.254/16, 172.16/12,
// 192.168/16 and 192.0/16 (network order).
bool IsLocalAddress(uint32_t address);

}  // namespace zr
