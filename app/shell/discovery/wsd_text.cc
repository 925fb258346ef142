// The WS-Discovery finder's outgoing texts and its URL reader (see wsd_xml.h).
#include <string>

#include "engine/core/text.h"
#include "shell/discovery/wsd_xml.h"

namespace zr {
namespace {

// This tag binds the prefixes soap, wsa, wsd and wsdp, which the builders write literally into
// element names and, for wsdp, into the text of wsd:Types. A prefix used in a builder must be
// bound here, or a namespace-aware reader cannot resolve it.
constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">";
constexpr std::string_view kEnvelopeClose = "</soap:Envelope>";
constexpr std::string_view kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr std::string_view kProbeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
constexpr std::string_view kResolveAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve";
constexpr std::string_view kGetAction = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
constexpr std::string_view kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

// The content goes in as it stands, so that calls can nest. Text from outside must therefore pass
// through XmlEscape before it gets here.
std::string Element(std::string_view name, std::string_view content) {
  std::string out;
  // The 5 counts the characters "<", ">", "</" and ">": name "a" with content "b" needs 2 + 1 + 5
  // = 8, the length of <a>b</a>.
  out.reserve(name.size() * 2 + content.size() + 5);
  out.append("<").append(name).append(">").append(content).append("</").append(name).append(">");
  return out;
}

// The action is not escaped, so callers pass only the constants above. The message id comes
// without "urn:uuid:", which is added here; the finder therefore compares the end of RelatesTo
// with its bare id.
std::string Header(std::string_view to, std::string_view action, std::string_view message_id) {
  return Element("wsa:To", XmlEscape(to)) + Element("wsa:Action", action) +
         Element("wsa:MessageID", "urn:uuid:" + XmlEscape(message_id));
}

bool IsSpaceOrControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would count as control characters
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again. Text that is
// already escaped does change: "&amp;" becomes "&amp;amp;".
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BuildProbe(std::string_view message_id) {
  std::string out(kEnvelopeOpen);
  out += Element("soap:Header", Header(kDiscoveryTo, kProbeAction, message_id));
  out += Element("soap:Body", Element("wsd:Probe", Element("wsd:Types", "wsdp:Device")));
  out += kEnvelopeClose;
  return out;
}

std::string BuildResolve(std::string_view message_id, std::string_view endpoint) {
  std::string out(kEnvelopeOpen);
  out += Element("soap:Header", Header(kDiscoveryTo, kResolveAction, message_id));
  out += Element("soap:Body",
                 Element("wsd:Resolve", Element("wsa:EndpointReference", Element("wsa:Address", XmlEscape(endpoint)))));
  out += kEnvelopeClose;
  return out;
}

std::string BuildMetadataBody(std::string_view endpoint, std::string_view message_id, std::string_view client_uuid) {
  // Unlike the two multicast messages, this one is addressed to the endpoint itself. The anonymous
  // ReplyTo asks for the answer on the same HTTP connection.
  std::string header = Header(endpoint, kGetAction, message_id);
  header += Element("wsa:ReplyTo", Element("wsa:Address", kAnonymous));
  header += Element("wsa:From", Element("wsa:Address", "urn:uuid:" + XmlEscape(client_uuid)));
  std::string out(kEnvelopeOpen);
  out += Element("soap:Header", header);
  out += "<soap:Body/>";
  out += kEnvelopeClose;
  return out;
}

// The result is built in a local and stored only at the end, so a false return leaves *out
// untouched. A null out makes this a pure check.
bool SplitHttpUrl(std::string_view url, HttpUrl* out) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  // The whole text is checked, path included, because host and path are later written into the
  // request head, where a CR or LF would end the line.
  for (char c : url) {
    if (IsSpaceOrControl(c)) return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  HttpUrl u;
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The first colon decides, so a literal such as [fe80::1] leaves ":1]" as its digits and is
  // refused.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (digits.empty()) return false;
    uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps port at 65535 or less before the next multiplication, so a
      // long digit string cannot overflow. "70000" fails at its fifth digit, while "0080" gives
      // 80.
      if (port > 65535) return false;
    }
    if (port == 0) return false;
    u.port = static_cast<uint16_t>(port);
  }
  if (host.empty()) return false;
  u.host = std::string(host);
  if (out) *out = std::move(u);
  return true;
}

bool SplitXAddrs(std::string_view xaddrs, HttpUrl* out) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t at = 0;
  for (;;) {
    const size_t start = xaddrs.find_first_not_of(kSpace, at);
    if (start == std::string_view::npos) return false;
    const size_t end = xaddrs.find_first_of(kSpace, start);
    const std::string_view one =
        xaddrs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (SplitHttpUrl(one, out)) return true;
    if (end == std::string_view::npos) return false;
    // The next search starts on the separator and skips the whole run of white space. As end lies
    // beyond start, each round moves forward.
    at = end;
  }
}

// Content-Length is the body's byte count. "Connection: Close" matters to WsdHttpGet, which reads
// until the peer closes and does not look for a length in the answer.
std::string BuildMetadataRequest(const HttpUrl& url, std::string_view body) {
  std::string out = FormatString(
      "POST %s HTTP/1.1\r\nContent-Type: application/soap+xml\r\nUser-Agent: WSDAPI\r\nHost: %s:%d\r\n"
      "Content-Length: %d\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n",
      url.path.c_str(), url.host.c_str(), url.port, static_cast<int>(body.size()));
  out += body;
  return out;
}

// The result is a view into the argument and lives no longer than it does. A name ending in ":"
// gives an empty view.
std::string_view StripXmlPrefix(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace zr
