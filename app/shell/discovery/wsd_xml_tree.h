// The XML tree helpers of the WS-Discovery readers, over tinyxml2 (only in
// builds that have it: ZR_HAVE_TINYXML2). Declared with tinyxml2's types
// named only, so this header needs no tinyxml2 include of its own.
#pragma once

#include <initializer_list>
#include <string_view>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLNode;
}  // namespace tinyxml2

namespace zr {

// The first top-level element whose name contains ":Envelope", or null.
tinyxml2::XMLElement* FindXmlEnvelope(tinyxml2::XMLDocument& document);

// Replaces the names of the element, of its attributes and of every element
// below it by their StripXmlPrefix. Walks without recursion, however deep.
void StripXmlPrefixes(tinyxml2::XMLElement* element);

// The first element reached from `node` by following child elements whose
// names equal the listed names in turn (ignoring ASCII case), searching each
// level in document order and backtracking; null when there is none.
tinyxml2::XMLElement* FindXmlPath(tinyxml2::XMLNode* node, std::initializer_list<std::string_view> names);

}  // namespace zr
