// The permission filter; see permission.h.
//
// Whitelist items are "address[/prefix][:port]" separated by ";". Items that
// do not parse cleanly (an address inet_pton would refuse, a prefix outside
// 0..32, a port outside 1..65535) are skipped rather than turned into
// entries that match by accident.
#include "engine/gateway/permission.h"

#include <mutex>

#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/gateway/packet.h"
#include "engine/proto/tunnel_addresses.h"
#include "engine/store/prefs.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

// The filter's settings, one set for the process. SetPermission replaces mode, list and list_text
// together under the lock and readers take the same lock, so none sees a mode with another
// setting's list. Until the first SetPermission the mode is kPermInternet. list holds the parsed
// entries used for matching; list_text keeps the text they came from, for PermissionText.
struct PermissionState {
  std::mutex lock;
  int32_t mode = kPermInternet;
  std::vector<WhitelistEntry> list;
  std::string list_text;
};

PermissionState& State() {
  static NeverDestroyed<PermissionState> s;
  return *s;
}

// Empty pieces are kept, so there is one piece more than there are separators and even empty text
// yields one; callers rely on that when they read piece 0. The pieces point into text, which must
// outlive them.
std::vector<std::string_view> SplitView(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number of 1..5 digits only; -1 otherwise.
int32_t ParseSmallNumber(std::string_view s) {
  // Five digits reach at most 99999, so v cannot overflow; the callers check the real range, and
  // -1 fails their checks too.
  if (s.empty() || s.size() > 5) return -1;
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool ParseItem(std::string_view item, WhitelistEntry* out) {
  if (item.empty()) return false;
  std::string_view address = item;
  int32_t port = 0;
  auto colon = SplitView(item, ':');
  if (colon.size() == 2) {
    address = colon[0];
    // An empty port after the colon leaves port at 0, which IsEndpointAllowed takes as any port.
    if (!colon[1].empty()) {
      port = ParseSmallNumber(colon[1]);
      if (port < 1 || port > 65535) return false;
    }
  } else if (colon.size() > 2) {
    return false;
  }
  int32_t prefix = 0;
  auto slash = SplitView(address, '/');
  if (slash.size() == 2) {
    address = slash[0];
    prefix = ParseSmallNumber(slash[1]);
    if (prefix < 0 || prefix > 32) return false;
  } else if (slash.size() > 2) {
    return false;
  }
  uint32_t net = 0;
  if (address.empty() || !os::ParseIpv4Address(std::string(address), &net)) return false;
  // Kept in host order, so that the mask in EntryMatches covers the leading octets.
  out->address = NetToHost32(net);
  out->prefix_length = prefix;
  out->port = port;
  return true;
}

bool EntryMatches(const WhitelistEntry& e, uint32_t host_address) {
  // Prefix 0, the value left when an item names none, and 32 both compare the whole address, which
  // also avoids an undefined shift by 32. For 24, 0xffffffff >> 24 is 0xff and the mask is
  // 0xffffff00.
  const int n = e.prefix_length % 32;
  const uint32_t mask = n == 0 ? 0xffffffffu : ~(0xffffffffu >> n);
  return (host_address & mask) == (e.address & mask);
}

// The caller holds the state's lock. address and gateway are in network order.
bool AddressAllowedLocked(const PermissionState& s, uint32_t address, uint32_t gateway) {
  switch (s.mode) {
    case kPermInternet:
      return !IsLocalAddress(address);
    case kPermLan:
    case kPermLanCast:
      return IsLocalAddress(address);
    case kPermLocalhost:
      return address == Ipv4(127, 0, 0, 1) || address == gateway;
    case kPermAll:
      return true;
    // Ports play no part here: an entry limited to one port still allows its address. An empty
    // list allows nothing.
    case kPermCustom: {
      const uint32_t h = NetToHost32(address);
      for (const auto& e : s.list) {
        if (EntryMatches(e, h)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

bool IsLocalAddress(uint32_t address) {
  const uint32_t h = NetToHost32(address);
  const uint32_t a = h >> 24, b = (h >> 16) & 0xff;
  if (a == 0 || a == 10 || a == 127 || a == 255) return true;
  if (a >= 224 && a <= 239) return true;
  if (a == 169 && b == 254) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && (b == 168 || b == 0)) return true;
  return false;
}

// Parses everything into locals before taking the lock, so readers wait only for the moves. Empty
// text or an unknown key sets internet mode, and "custom" without a list leaves an empty
// whitelist.
void SetPermission(std::string_view text) {
  int32_t mode = kPermInternet;
  std::vector<WhitelistEntry> list;
  std::string list_text;
  if (!text.empty()) {
    auto pieces = SplitView(text, '|');
    const std::string_view key = pieces[0];
    if (key == "all")
      mode = kPermAll;
    else if (key == "internet")
      mode = kPermInternet;
    else if (key == "lan")
      mode = kPermLan;
    else if (key == "lancast")
      mode = kPermLanCast;
    else if (key == "localhost")
      mode = kPermLocalhost;
    else if (key == "custom")
      mode = kPermCustom;
    if (mode == kPermCustom && pieces.size() > 1) {
      // The text is kept as given, including items that ParseItem then skips.
      list_text = std::string(pieces[1]);
      for (auto item : SplitView(pieces[1], ';')) {
        WhitelistEntry e;
        if (ParseItem(item, &e)) list.push_back(e);
      }
    }
  }
  auto& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.mode = mode;
  s.list = std::move(list);
  s.list_text = std::move(list_text);
}

void LoadPermissionFromPrefs() { SetPermission(GetPrefString("pref_svr_permission")); }

int32_t CurrentPermissionMode() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.mode;
}

std::vector<WhitelistEntry> CurrentWhitelist() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  // Returns a copy made under the lock, so the caller can walk it while SetPermission replaces the
  // original.
  return s.list;
}

bool IsAddressAllowed(uint32_t address) {
  // The gateway address is read before the permission lock (a leaf lock).
  const uint32_t gateway = TunnelAddresses::Get().gateway;
  auto& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return AddressAllowedLocked(s, address, gateway);
}

bool IsEndpointAllowed(uint32_t address, uint16_t port) {
  auto& s = State();
  {
    // This scope must close before IsAddressAllowed below, which locks the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> g(s.lock);
    if (s.mode == kPermCustom) {
      // The port arrives in network order while entries hold host order, so it is converted before
      // comparing.
      const int32_t p = NetToHost16(port);
      const uint32_t h = NetToHost32(address);
      for (const auto& e : s.list) {
        if ((e.port == 0 || e.port == p) && EntryMatches(e, h)) return true;
      }
      return false;
    }
  }
  return IsAddressAllowed(address);
}

// mode_override 0 describes the current setting; another value describes that mode alone.
std::string PermissionText(bool short_text, int32_t mode_override) {
  int32_t mode = mode_override;
  std::string list_text;
  {
    auto& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (mode == 0) {
      mode = s.mode;
      list_text = s.list_text;
    }
  }
  switch (mode) {
    case kPermInternet:
      return short_text ? "Internet Only" : "Allow Internet, no Local Network";
    case kPermLan:
      return short_text ? "Local Only" : "Allow Local Network, no Internet";
    case kPermLanCast:
      return short_text ? "Local with Discovery" : "Allow Local with Discovery, no Internet";
    case kPermLocalhost:
      return short_text ? "This Device Only" : "Allow Server Device, no Internet or LAN";
    case kPermAll:
      return short_text ? "All Access" : "Allow Unrestricted Network Access";
    case kPermCustom:
      // With an override list_text was never filled, so a general phrase stands in for the list,
      // whatever short_text says.
      if (mode_override != 0) return "Allow whitelisted IPs Only";
      return short_text ? "Whitelist" : "Allow IPs " + list_text;
    default:
      return "missing";
  }
}

}  // namespace zr
