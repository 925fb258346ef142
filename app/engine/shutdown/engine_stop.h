// The engine's half of the program's exit: stop every session, then wait,
// bounded, until the engine's threads have ended.
//
// StopEngineAndWait stops what runs in the order the threads depend on one
// another: the adapter link (it feeds the client session), the client
// session, the server (its client's session, the WAN link, the listening
// socket), then the gateway's relays, whose threads end once their tables
// are empty. Each stop is the one the pages use; no thread's own rules
// change. Then it waits on the engine's thread group (core/thread.h) for at
// most timeout_ms: a thread blocked where no stop reaches it (a resolver
// call, a connect the system has not given up) must not hold the exit
// forever.
//
// Call it from the shell's thread that runs the exit, never from an engine
// thread (the wait would include itself).
#pragma once

#include <cstdint>
#include <string>

namespace zr {

// True when every engine thread had ended within timeout_ms; false when some
// still ran (the exit may go on: what is left is process-wide and never
// destroyed). `reason` is the server's end text for a connected client.
bool StopEngineAndWait(uint32_t timeout_ms, const std::string& reason = "");

}  // namespace zr
