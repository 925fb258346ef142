// The WS-Discovery finder's texts: the SOAP messages it sends (the Probe,
// the Resolve, the metadata Get over HTTP), the service address it reads
// from a match, and the readers of the answers.
//
// Outside text is never trusted: endpoint addresses are escaped before they
// go into a request, a service address is used only when it is a plain
// "http://host[:port]/path" without spaces or control characters, and the
// XML answers are read through tinyxml2 with element names compared after
// their prefixes are dropped (StripXmlPrefixes) and paths searched in
// document order (FindXmlPath).
//
// The readers need tinyxml2. A build without it (the Windows build when no
// tinyxml2 root is supplied) compiles them to readers that accept nothing:
// the finder still probes and reports "done", but lists no WS-Discovery
// device. XmlReadersAvailable() tells which build this is. No state; any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zr {

// The text with & < > " ' written as entities.
std::string XmlEscape(std::string_view text);

// The Probe for devices with the message id (a UUID text).
std::string BuildProbe(std::string_view message_id);
// The Resolve of an endpoint address (for matches that leave out XAddrs).
std::string BuildResolve(std::string_view message_id, std::string_view endpoint);
// The SOAP body of the metadata Get addressed to the endpoint.
std::string BuildMetadataBody(std::string_view endpoint, std::string_view message_id, std::string_view client_uuid);

struct HttpUrl {
  std::string host;
  uint16_t port = 80;  // host order
  std::string path;
};

// "http://host[:port][/path]": the host runs to the first "/", the path is
// the rest from there ("/" when there is none); a ":" in the host part
// splits off a decimal port of 1..65535 (otherwise 80). False unless the
// text begins with "http://", and for an empty host, a bad port, or any
// space or control character in the text.
bool SplitHttpUrl(std::string_view url, HttpUrl* out);
// The first address of an XAddrs list (addresses separated by white space)
// that SplitHttpUrl accepts, split; false when there is none. (A device may
// list an IPv6 address before its IPv4 one.)
bool SplitXAddrs(std::string_view xaddrs, HttpUrl* out);
// Request head and body of the metadata Get, ready for one send.
std::string BuildMetadataRequest(const HttpUrl& url, std::string_view body);

// The part of an XML name after its last ":" (the whole name without one).
std::string_view StripXmlPrefix(std::string_view name);

enum class WsdMatchKind { kProbe, kResolve };
enum class WsdMatchResult {
  kIgnored,    // not an answer we can use
  kMatch,      // endpoint, type and an http:// XAddrs
  kNoAddress,  // a match without XAddrs: endpoint and type only (Resolve it)
};
struct WsdMatch {
  std::string endpoint;  // EndpointReference/Address
  std::string type;      // "Computer" or "Printer"
  std::string xaddrs;    // the XAddrs text as received
};

// Reads a ProbeMatches (kProbe) or ResolveMatches (kResolve) answer. The
// header must carry Action ending in the answer's name and a RelatesTo that
// `relates` accepts; the first Body/<ProbeMatches>/<ProbeMatch> (or the
// Resolve forms) must have EndpointReference and Types; a Types text with
// "Computer" gives a computer, else one with "PrintDeviceType" a printer.
WsdMatchResult ReadWsdMatch(std::string_view text, WsdMatchKind kind,
                            const std::function<bool(std::string_view relates_to)>& relates, WsdMatch* out);

// The device name in a metadata answer (the HTTP text, head included) for
// the device type: Relationship/Host/Computer for a computer, with the part
// from after its "/" to its ":" removed (NAME/Workgroup:WG -> NAME/WG), and
// ThisDevice/FriendlyName for a printer. False when there is none.
bool ReadDeviceName(std::string_view http_answer, std::string_view type, std::string* name);

// False when this build has no XML reader (see above).
bool XmlReadersAvailable();

}  // namespace zr
