// The texts of a connected client: the once-a-second counters, the tunnel
// kind in the status line, and the three connection-detail lines, built from
// the session values the session and the WAN link store and from the
// running session's statistics line.
//
// Threads: UpdateClientStats runs on the SessionTimer thread; the others on
// the thread that reports the connection or on the UI thread. All page
// changes are posted; TunnelKindShown is an atomic flag.
#pragma once

#include <string>

namespace zr {

// The once-a-second tick; false (the timer ends) once the client is no
// longer connected.
bool UpdateClientStats();
void ShowClientTunnelKind();
void ShowClientConnectionDetails();

// ", direct", ", hotspot", ", local2", ", local" or ", relayed-nat%02d-%d".
std::string TunnelKindText(int tun_flags, int peer_flags, int relay_id);

// Cleared by every client_connect answer; set once the tunnel kind has been
// shown for the connection.
void SetTunnelKindShown(bool shown);
bool TunnelKindShown();

}  // namespace zr
