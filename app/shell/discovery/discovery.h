// LAN discovery: the computers and printers of the local network, listed for
// the client page's discover dialog, and the opener of a listed host's shares.
//
// A run starts two finders on threads of their own, each for 10 seconds:
// the mDNS finder asks the mDNS group for "_smb._tcp.local." hosts (mdns.h),
// and the WS-Discovery finder probes the WS-Discovery group and fetches each
// answering device's metadata over HTTP to learn its name (wsd_xml.h).
// While the client's adapter link runs, both finders' sockets are bound to
// the client tunnel address, so their multicasts leave through the tunnel
// and the server relays them under its permission; otherwise they go out on
// the PC's own network. Every change of the device list (device_map.h) is
// reported to the page at once with the whole list (PageDiscoverResult), and
// each finder that runs to its end reports "done" (so normally twice).
//
// Threads and lifetime: the run object (discovery_run.h) is the current run
// in a process-wide slot and owns the run's sockets; its threads hold it.
// A finder or metadata request that sees the slot no longer holding its run
// stops without reporting. The run leaves the slot by itself once its last
// thread has ended; a new start or a stop cancels the previous run's sockets
// at once, which wakes its blocked threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zr/os/socket.h"

namespace zr {

// Starts a discovery run: empties the device list, ends the previous run and
// starts both finders. False when the finder threads could not be started.
// Called by the client page controller (on the UI thread) for the discover
// dialog's empty answer; safe from any thread.
bool StartLanDiscovery();

// Ends the current run for shut-down: no further report, every socket of the
// run cancelled. Waits up to `wait_ms` for the threads of every run to end;
// true when none is left.
bool StopLanDiscovery(uint32_t wait_ms = 3000);

// Opens the shares of a listed host (the discover dialog's answer): only a
// dotted IPv4 address that the device list holds right now is opened;
// anything else is refused (false) and nothing is started.
bool OpenDiscoveredShare(std::string_view host);

// ---- for tests and test drivers ----

// Where the run's reports go (the list, or "done"); an empty function
// restores the page (PageDiscoverResult).
using DiscoveryReportSink = std::function<void(const std::string& list)>;
void SetDiscoveryReportSink(DiscoveryReportSink sink);

// The addresses and times of a run; the defaults are the product's.
struct DiscoveryConfig {
  os::Ipv4Endpoint mdns_target;  // 224.0.0.251:5353
  bool join_mdns_group = true;   // tests that answer on loopback join nothing
  os::Ipv4Endpoint wsd_target;   // 239.255.255.250:3702
  uint64_t run_ms = 10000;
  uint32_t receive_timeout_ms = 3000;
  uint32_t mdns_idle_pause_ms = 1000;
  uint32_t metadata_timeout_ms = 5000;  // each receive of a metadata answer
  uint32_t metadata_total_ms = 10000;   // the whole metadata exchange
  // The finders' local address: unset, the client tunnel address while the
  // adapter link runs (else unbound); set, that address (0: unbound).
  std::optional<uint32_t> bind_address;

  DiscoveryConfig();
};

bool StartLanDiscovery(const DiscoveryConfig& config);

// A version-4 UUID in lower-case hexadecimal from the program's random source.
std::string MakeUuid();

}  // namespace zr
