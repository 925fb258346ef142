// The deployment values: what a build of the program is set up with for the
// cloud service it belongs to. None of them is written into the source; they
// are read from a settings file beside the program (zorvane.deploy) or from
// the file that $ZORVANE_DEPLOYMENT names.
//
// The file is text, one "name = value" per line; blank lines and lines that
// begin with "#" are skipped. Every name below must be present once:
//
//   cloud_host        host name of the cloud request API (no scheme, no path)
//   builtin_key       the 16-byte built-in key as 32 hexadecimal digits
//   peer_check_marker the 32-bit handshake marker, decimal or 0x-hexadecimal;
//                     never 0, 0xABCD or 0x6789
//   web_site          the product web site's address (https://...)
//   cloud_domain      the cloud service's domain (a DNS name)
//   link_host_name    the 22-character host name of the link opening
//
// and these may be given, each at most once (the service's own ports when
// absent):
//
//   cloud_link_port      TCP port of the cloud link servers (443)
//   address_server_port  UDP port of the address servers (3941)
//   restart_probe_port   TCP port of the restarter's probe (3981)
//
// The file is read once, on first use, and kept; a test installs its own
// values with OverrideDeployment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zr {

struct Deployment {
  std::string cloud_host;
  std::array<uint8_t, 16> builtin_key{};
  uint32_t peer_check_marker = 0;
  std::string web_site;
  std::string cloud_domain;
  std::string link_host_name;
  uint16_t cloud_link_port = 443;
  uint16_t address_server_port = 3941;
  uint16_t restart_probe_port = 3981;
};

// Parses the text of a deployment file. False with a clear error text
// ("deployment: line 3: builtin_key must be 32 hexadecimal digits", ...)
// for a missing, repeated, unknown or malformed value.
bool ParseDeployment(const std::string& text, Deployment* out, std::string* error);

// Reads and parses a deployment file.
bool LoadDeploymentFile(const std::string& path, Deployment* out, std::string* error);

// The process's deployment values, loaded on first use from $ZORVANE_DEPLOYMENT
// or from zorvane.deploy beside the program. Empty (with *error set) when the
// file is missing or malformed; the failure is kept, not retried.
std::optional<Deployment> GetDeployment(std::string* error = nullptr);

// The deployment's handshake marker. Empty, with *error set, when there are
// no deployment values or the marker is one that cannot serve (0, 0xABCD or
// 0x6789: the handshake's rejection statuses).
std::optional<uint32_t> PeerCheckMarker(std::string* error = nullptr);

// Replaces the process's deployment values (tests, the self-check); nullopt
// forgets them so the next GetDeployment loads the file again.
void OverrideDeployment(std::optional<Deployment> values);

}  // namespace zr
