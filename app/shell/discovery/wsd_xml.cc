// The WS-Discovery answer readers over tinyxml2 (see wsd_xml.h), or, in a
// build without tinyxml2, readers that accept nothing.
#include "shell/discovery/wsd_xml.h"

#include "engine/core/text.h"
#include "shell/discovery/device_map.h"

#if defined(ZR_HAVE_TINYXML2)
#include <tinyxml2.h>

#include <utility>
#include <vector>

#include "shell/discovery/wsd_xml_tree.h"
#endif

namespace zr {

#if defined(ZR_HAVE_TINYXML2)

namespace {

// Only A to Z are folded, whatever the locale; all other bytes, UTF-8 sequences included, must be
// equal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view NameOf(const tinyxml2::XMLElement* e) {
  const char* n = e->Name();
  return n ? std::string_view(n) : std::string_view();
}

// Accepts null, so callers can pass a lookup result directly. The view points into the document
// and must be copied if it is to outlive it.
std::string_view TextOf(const tinyxml2::XMLElement* e) {
  const char* t = e ? e->GetText() : nullptr;
  return t ? std::string_view(t) : std::string_view();
}

// Needs count of at least 1, which FindXmlPath ensures. The recursion goes as deep as the list of
// names, not as deep as the document.
tinyxml2::XMLElement* FindPathFrom(tinyxml2::XMLNode* node, const std::string_view* names, size_t count) {
  for (tinyxml2::XMLElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement()) {
    if (!EqualsIgnoreCase(NameOf(child), names[0])) continue;
    if (count == 1) return child;
    // A failed branch does not end the search: if the first MetadataSection holds no Relationship,
    // the next sibling of that name is tried.
    if (tinyxml2::XMLElement* found = FindPathFrom(child, names + 1, count - 1)) return found;
  }
  return nullptr;
}

// Parses the text and finds its envelope with the prefixes removed.
tinyxml2::XMLElement* ParseEnvelope(tinyxml2::XMLDocument& document, std::string_view text) {
  if (text.empty()) return nullptr;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return nullptr;
  tinyxml2::XMLElement* envelope = FindXmlEnvelope(document);
  // The order matters: FindXmlEnvelope looks for ":Envelope", which is gone once the prefixes are
  // stripped. The element belongs to the document, so the caller must keep that alive.
  if (envelope) StripXmlPrefixes(envelope);
  return envelope;
}

}  // namespace

tinyxml2::XMLElement* FindXmlEnvelope(tinyxml2::XMLDocument& document) {
  for (tinyxml2::XMLElement* e = document.FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (NameOf(e).find(":Envelope") != std::string_view::npos) return e;
  }
  return nullptr;
}

void StripXmlPrefixes(tinyxml2::XMLElement* element) {
  if (!element) return;
  // The open elements wait in this vector instead of on the call stack, so deep nesting in an
  // answer cannot exhaust the stack.
  std::vector<tinyxml2::XMLElement*> pending{element};
  while (!pending.empty()) {
    tinyxml2::XMLElement* e = pending.back();
    pending.pop_back();
    // An owned copy, because the view points into the very name that SetName replaces.
    const std::string name(StripXmlPrefix(NameOf(e)));
    e->SetName(name.c_str());
    // tinyxml2 cannot rename an attribute: each prefixed one is replaced.
    std::vector<std::pair<std::string, std::string>> renamed;
    // Prefixed attributes are first copied out and changed afterwards, since deleting one during
    // this walk would free the node that a points to.
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
      const std::string_view n = a->Name();
      if (StripXmlPrefix(n).size() != n.size()) renamed.emplace_back(n, a->Value());
    }
    for (const auto& [n, v] : renamed) {
      e->DeleteAttribute(n.c_str());
      // SetAttribute overwrites an attribute of the same name, so with both "id" and "x:id"
      // present the prefixed one's value remains.
      e->SetAttribute(std::string(StripXmlPrefix(n)).c_str(), v.c_str());
    }
    for (tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) pending.push_back(c);
  }
}

tinyxml2::XMLElement* FindXmlPath(tinyxml2::XMLNode* node, std::initializer_list<std::string_view> names) {
  if (!node || names.size() == 0) return nullptr;
  return FindPathFrom(node, names.begin(), names.size());
}

// Every test that fails gives kIgnored and leaves *out untouched; it is filled only for kMatch and
// kNoAddress. FirstChildElement compares names with exact case, while the FindXmlPath steps ignore
// it.
WsdMatchResult ReadWsdMatch(std::string_view text, WsdMatchKind kind,
                            const std::function<bool(std::string_view relates_to)>& relates, WsdMatch* out) {
  const bool probe = kind == WsdMatchKind::kProbe;
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* envelope = ParseEnvelope(document, text);
  if (!envelope) return WsdMatchResult::kIgnored;
  tinyxml2::XMLElement* header = envelope->FirstChildElement("Header");
  if (!header) return WsdMatchResult::kIgnored;
  tinyxml2::XMLElement* relates_to = header->FirstChildElement("RelatesTo");
  tinyxml2::XMLElement* action = header->FirstChildElement("Action");
  if (!relates_to || !action) return WsdMatchResult::kIgnored;
  if (!EndsWith(TextOf(action), probe ? "ProbeMatches" : "ResolveMatches")) return WsdMatchResult::kIgnored;
  // Asked only after the action fits, so the caller's ids are compared just for answers of the
  // requested kind. An empty function accepts nothing.
  if (!relates || !relates(TextOf(relates_to))) return WsdMatchResult::kIgnored;
  tinyxml2::XMLElement* match = probe ? FindXmlPath(envelope, {"Body", "ProbeMatches", "ProbeMatch"})
                                      : FindXmlPath(envelope, {"Body", "ResolveMatches", "ResolveMatch"});
  if (!match) return WsdMatchResult::kIgnored;
  tinyxml2::XMLElement* reference = match->FirstChildElement("EndpointReference");
  tinyxml2::XMLElement* types = match->FirstChildElement("Types");
  tinyxml2::XMLElement* xaddrs = match->FirstChildElement("XAddrs");
  if (!reference || !types) return WsdMatchResult::kIgnored;
  tinyxml2::XMLElement* address = reference->FirstChildElement("Address");
  if (!address || TextOf(address).empty()) return WsdMatchResult::kIgnored;
  const std::string_view types_text = TextOf(types);
  WsdMatch m;
  // "Computer" is tested first, so a Types text holding both words gives a computer.
  if (types_text.find("Computer") != std::string_view::npos) {
    m.type = kDeviceComputer;
  } else if (types_text.find("PrintDeviceType") != std::string_view::npos) {
    m.type = kDevicePrinter;
  } else {
    return WsdMatchResult::kIgnored;
  }
  // Copied, because the document and all views into it end with this function.
  m.endpoint = std::string(TextOf(address));
  WsdMatchResult result = WsdMatchResult::kMatch;
  if (!xaddrs) {
    // Only a probe's match may leave its address to a Resolve.
    if (!probe) return WsdMatchResult::kIgnored;
    result = WsdMatchResult::kNoAddress;
  } else {
    m.xaddrs = std::string(TextOf(xaddrs));
    // rfind from position 0 tests only the start of the text. An XAddrs element that is present
    // but empty fails here and is ignored, not reported as kNoAddress.
    if (m.xaddrs.rfind("http://", 0) != 0) return WsdMatchResult::kIgnored;
  }
  if (out) *out = std::move(m);
  return result;
}

bool ReadDeviceName(std::string_view http_answer, std::string_view type, std::string* name) {
  // The XML starts 4 characters after this position, past the blank line. Nothing in the head is
  // examined, the status line included.
  const size_t head_end = http_answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* envelope = ParseEnvelope(document, http_answer.substr(head_end + 4));
  if (!envelope) return false;
  tinyxml2::XMLElement* element = nullptr;
  if (type == kDeviceComputer) {
    element = FindXmlPath(envelope, {"Body", "Metadata", "MetadataSection", "Relationship", "Host", "Computer"});
  } else if (type == kDevicePrinter) {
    element = FindXmlPath(envelope, {"Body", "Metadata", "MetadataSection", "ThisDevice", "FriendlyName"});
  }
  // A type other than the two above leaves element null and ends here as well.
  if (!element || !element->GetText()) return false;
  std::string text = element->GetText();
  if (type == kDeviceComputer) {
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
      const size_t colon = text.find(':', slash + 1);
      // In "PC1/Workgroup:HOME" the slash is at 3 and the colon at 13, so 10 characters from
      // position 4 go and "PC1/HOME" remains. Without a slash, or a colon after it, the text stays
      // whole.
      if (colon != std::string::npos) text.erase(slash + 1, colon - slash);
    }
  }
  if (name) *name = std::move(text);
  return true;
}

bool XmlReadersAvailable() { return true; }

#else  // no tinyxml2 in this build

// Ignoring each answer makes HandleProbeMatches return before it lists a device or sends a
// Resolve, so the finder needs no build switch of its own.
WsdMatchResult ReadWsdMatch(std::string_view, WsdMatchKind, const std::function<bool(std::string_view)>&, WsdMatch*) {
  return WsdMatchResult::kIgnored;
}

bool ReadDeviceName(std::string_view, std::string_view, std::string*) { return false; }

bool XmlReadersAvailable() { return false; }

#endif

}  // namespace zr
