// Every key of the preference store, in one table.
//
// ZR_PREF_KEYS lists each key once with its kind; it makes the named
// constants (keys::pref_svr_permission, ...) and the table kPrefKeys, from
// which the store learns which keys are kept protected. Names beginning
// pref_ are settings, session_ the values of the current or last connection
// (they survive a restart), feature_ switches.
//
// Kinds: kString (REG_SZ, "" deletes), kInt (REG_DWORD, 0 deletes),
// kProtected (a string kept as the modified base64 of a data protection blob
// that only the same user can open).
#pragma once

#include <cstddef>
#include <string_view>

namespace zr {

enum class PrefKind { kString, kInt, kProtected };

// X(name, kind)
#define ZR_PREF_KEYS(X)                                                                                 \
  X(pref_mode_client_or_server, kInt)         /* 0 no role chosen, 1 client, 2 server */                \
  X(pref_debug_code, kString)                 /* About dialog code, sent as `code` to the cloud */      \
  X(pref_disclaimer_done2, kInt)              /* 1 once the disclaimer was agreed */                    \
  X(pref_last_pairid, kString)                /* "%d-%s": last pair id and its XorHexTail */            \
  X(pref_cli_lan_or_wan, kInt)                /* client: non-zero direct TCP on the LAN */              \
  X(pref_cli_need_authenticate, kInt)         /* 1: logon gate on, client keys SID-protected */         \
  X(pref_cli_paired_servers, kProtected)      /* the client pairing list */                             \
  X(pref_cli_selected_pair_id, kInt)          /* pair id of the selected server, 0 none */              \
  X(pref_cli_selected_server_name, kString)   /* name of the selected server */                         \
  X(pref_cli_server_ip, kString)              /* server address typed by the user */                    \
  X(pref_cli_url_seq, kInt)                   /* counter of the client's cloud requests */              \
  X(pref_svr_url_seq, kInt)                   /* counter of the server's cloud requests */              \
  X(pref_ping_seq, kInt)                      /* counter of the address-server requests */              \
  X(pref_svr_password, kProtected)            /* the server password (modified base64) */               \
  X(pref_svr_permission, kString)             /* PermissionMode text; "" means internet */              \
  X(pref_svr_paired_clients, kProtected)      /* the server pairing list */                             \
  X(pref_svr_lan_or_wan, kInt)                /* server: 1 LAN listener, 0 through the cloud */         \
  X(pref_svr_keep_active, kInt)               /* 1: the restarter brings the server back */             \
  X(pref_svr_log_on, kInt)                    /* 1: the server log file is written */                   \
  X(feature_auto_lan, kInt)                   /* 1: LAN beacon answered on UDP 7777 */                  \
  X(session_connect_err, kString)             /* first error text of the connection attempt */          \
  X(session_detected_server_ip, kString)      /* server address found on the LAN */                     \
  X(session_final_server_ip, kString)         /* address actually connected to */                       \
  X(session_tunnel_server_id, kInt)           /* relay id, 0 for a direct tunnel */                     \
  X(session_tun_flags, kInt)                  /* 0 direct, 99 same LAN, else relayed NAT code */        \
  X(session_peer_flags, kInt)                 /* peer flags of the link set-up */                       \
  X(session_peer_device_type, kInt)           /* the peer's device type */                              \
  X(session_my_connect_ip, kInt)              /* our public IPv4 address as the peer sees it */         \
  X(session_offer_ip, kString)                /* client tunnel address from the handshake */            \
  X(session_offer_router, kString)            /* server tunnel address from the handshake */            \
  X(session_offer_permission, kInt)           /* server permission code 1..6 */                         \
  X(session_hardware_id, kString)             /* server hardware id from the handshake */               \
  X(session_cell_remote, kInt)                /* the peer is on cellular data */                        \
  X(session_up_mb, kInt)                      /* megabytes sent in the last client session */           \
  X(session_down_mb, kInt)                    /* megabytes received in the last client session */       \
  X(session_con_id, kInt)                     /* conId of the last client_connect answer */             \
  X(session_cli_session_key_base, kProtected) /* sessionKey of that answer: a secret, kept protected */ \
  X(session_cli_ice_server_address, kString)  /* iceServerAddr of that answer */                        \
  X(session_ping1, kString)                   /* first address server of the NAT check */               \
  X(session_ping2, kString)                   /* second address server of the NAT check */              \
  X(session_tafter, kInt)                     /* send/receive limits of the last client_connect */      \
  X(session_tsend, kInt)                                                                                \
  X(session_trecv, kInt)                                                                                \
  X(session_prelaunch_id, kString) /* pending server start from the activation dialog */

namespace keys {
#define ZR_PREF_NAME(name, kind) inline constexpr std::string_view name = #name;
ZR_PREF_KEYS(ZR_PREF_NAME)
#undef ZR_PREF_NAME
}  // namespace keys

struct PrefKeyInfo {
  std::string_view name;
  PrefKind kind;
};

inline constexpr PrefKeyInfo kPrefKeys[] = {
#define ZR_PREF_ROW(name, kind) {keys::name, PrefKind::kind},
    ZR_PREF_KEYS(ZR_PREF_ROW)
#undef ZR_PREF_ROW
};

// The table row of a key; nullptr for a name that is not in the table.
inline const PrefKeyInfo* FindPrefKey(std::string_view name) {
  for (const PrefKeyInfo& row : kPrefKeys) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace zr
