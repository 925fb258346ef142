// What the server page shows while a server session runs: waiting for a
// client, the connected client and how it is connected, and once a second
// its counters and the connection's duration.
//
// The server session reports from its own threads (OnServerSessionState,
// OnServerClientState). The ready report starts the one-second ticker
// "SessionTimer", which belongs to that session alone: each tick first
// makes sure its session is still the current server (the first tick after
// it was stopped ends the ticker), then runs the session's keep-alive and
// loss watch and shows the statistics. A new ready report of another
// session stops the older ticker, and a second ready report of the same
// session starts none, so a quick off-and-on never leaves two tickers that
// both run the keep-alive watch.
//
// Threads: the reports on the session's threads, the ticks on the ticker's;
// every page, tray and log change is posted to the UI thread. The session
// object is read through a strong reference taken for each tick.
#pragma once

#include <memory>
#include <string>

namespace zr {

class ServerCon;

void OnServerSessionState(const std::string& text);
void OnServerClientState(bool connected, const std::string& text);
void ShowConnectionDetails();

// One tick for `session` (the current server when null): false when the
// session is no longer the current server (the ticker then ends).
bool UpdateServerStats(const ServerCon* session = nullptr);

// The ticker that runs now is for this session (tests).
bool ServerTickerRunsFor(const ServerCon* session);
// Stops the running ticker (tests).
void StopServerTicker();

}  // namespace zr
