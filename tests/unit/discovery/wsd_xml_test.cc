// The WS-Discovery texts and readers: service addresses, the requests we
// send, and ProbeMatch / ResolveMatch / metadata answers in the shapes that
// responders send and in broken ones.
#include <gtest/gtest.h>

#include <string>

#include "shell/discovery/device_map.h"
#include "shell/discovery/wsd_xml.h"

#if defined(ZR_HAVE_TINYXML2)
#include <tinyxml2.h>

#include "shell/discovery/wsd_xml_tree.h"
#endif

namespace zr {
namespace {

constexpr const char* kId = "1c6d9f0e-3a2b-4c5d-8e7f-0a1b2c3d4e5f";

TEST(SplitHttpUrl, HostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.5:5357/uuid-1", true, "10.0.0.5", 5357, "/uuid-1"},
      {"http://10.0.0.5", true, "10.0.0.5", 80, "/"},
      {"http://printer/a/b?c", true, "printer", 80, "/a/b?c"},
      {"http://10.0.0.5:65535/", true, "10.0.0.5", 65535, "/"},
      {"http://10.0.0.5:0/", false, "", 0, ""},
      {"http://10.0.0.5:65536/", false, "", 0, ""},
      {"http://10.0.0.5:80a/", false, "", 0, ""},
      {"http://10.0.0.5:/", false, "", 0, ""},
      {"http:///path", false, "", 0, ""},
      {"https://10.0.0.5/", false, "", 0, ""},
      {"HTTP://10.0.0.5/", false, "", 0, ""},
      {"http://10.0.0.5/a b", false, "", 0, ""},
      {"http://10.0.0.5/a\r\nX: y", false, "", 0, ""},
      {"http://[fe80::1]:5357/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    HttpUrl u;
    ASSERT_EQ(SplitHttpUrl(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

TEST(SplitHttpUrl, FirstOfAnAddressList) {
  struct Case {
    const char* xaddrs;
    const char* host;  // "" when none is usable
  };
  const Case cases[] = {
      {"http://10.0.0.5:5357/x http://10.0.0.6:5357/x", "10.0.0.5"},
      {"http://[fe80::1]:5357/x\n  http://10.0.0.5:5357/x", "10.0.0.5"},
      {"\n  http://a/ \t", "a"},
      {"https://10.0.0.5/ ftp://x", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    HttpUrl u;
    ASSERT_EQ(SplitXAddrs(c.xaddrs, &u), *c.host != '\0') << c.xaddrs;
    if (*c.host) {
      EXPECT_EQ(u.host, c.host) << c.xaddrs;
    }
  }
}

TEST(WsdRequests, MetadataRequestHeadAndEscapedEndpoint) {
  HttpUrl u{"10.0.0.5", 5357, "/dev"};
  const std::string body = BuildMetadataBody("urn:<x>&'\"", "m-1", "c-2");
  EXPECT_NE(body.find("<wsa:To>urn:&lt;x&gt;&amp;&apos;&quot;</wsa:To>"), std::string::npos);
  EXPECT_NE(body.find("<wsa:MessageID>urn:uuid:m-1</wsa:MessageID>"), std::string::npos);
  EXPECT_NE(body.find("<wsa:From><wsa:Address>urn:uuid:c-2</wsa:Address></wsa:From>"), std::string::npos);
  const std::string request = BuildMetadataRequest(u, body);
  const std::string head =
      "POST /dev HTTP/1.1\r\nContent-Type: application/soap+xml\r\nUser-Agent: WSDAPI\r\nHost: 10.0.0.5:5357\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
  EXPECT_EQ(request, head + body);
}

TEST(WsdRequests, StripXmlPrefix) {
  EXPECT_EQ(StripXmlPrefix("soap:Envelope"), "Envelope");
  EXPECT_EQ(StripXmlPrefix("a:b:c"), "c");
  EXPECT_EQ(StripXmlPrefix("Body"), "Body");
  EXPECT_EQ(StripXmlPrefix("x:"), "");
}

#if defined(ZR_HAVE_TINYXML2)

std::string Envelope(const std::string& header, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\" "
         "xmlns:pub=\"http://schemas.microsoft.com/windows/pub/2005/07\">"
         "<soap:Header>" +
         header + "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

std::string MatchHeader(const std::string& action, const std::string& relates) {
  return "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
         "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" +
         action + "</wsa:Action><wsa:MessageID>urn:uuid:other</wsa:MessageID><wsa:RelatesTo>urn:uuid:" + relates +
         "</wsa:RelatesTo>";
}

std::string Match(const std::string& kind, const std::string& types, const std::string& xaddrs, bool reference = true) {
  std::string m = "<wsd:" + kind + "Matches><wsd:" + kind + "Match>";
  if (reference) m += "<wsa:EndpointReference><wsa:Address>urn:uuid:dev-1</wsa:Address></wsa:EndpointReference>";
  if (!types.empty()) m += "<wsd:Types>" + types + "</wsd:Types>";
  if (!xaddrs.empty()) m += "<wsd:XAddrs>" + xaddrs + "</wsd:XAddrs>";
  m += "<wsd:MetadataVersion>1</wsd:MetadataVersion></wsd:" + kind + "Match></wsd:" + kind + "Matches>";
  return m;
}

WsdMatchResult Read(const std::string& text, WsdMatch* m, WsdMatchKind kind = WsdMatchKind::kProbe) {
  return ReadWsdMatch(
      text, kind, [](std::string_view r) { return r.size() >= 36 && r.substr(r.size() - 36) == kId; }, m);
}

TEST(WsdAnswers, ProbeMatches) {
  const std::string pm = "ProbeMatches";
  const std::string xa = "http://10.0.0.5:5357/dev";
  struct Case {
    const char* what;
    std::string text;
    WsdMatchResult result;
    const char* type;
  };
  const Case cases[] = {
      {"computer", Envelope(MatchHeader(pm, kId), Match("Probe", "wsdp:Device pub:Computer", xa)),
       WsdMatchResult::kMatch, "Computer"},
      {"printer", Envelope(MatchHeader(pm, kId), Match("Probe", "wsdp:Device wprt:PrintDeviceType", xa)),
       WsdMatchResult::kMatch, "Printer"},
      {"other device", Envelope(MatchHeader(pm, kId), Match("Probe", "wsdp:Device", xa)), WsdMatchResult::kIgnored, ""},
      {"answer to another probe", Envelope(MatchHeader(pm, "0000"), Match("Probe", "pub:Computer", xa)),
       WsdMatchResult::kIgnored, ""},
      {"not a ProbeMatches action", Envelope(MatchHeader("Hello", kId), Match("Probe", "pub:Computer", xa)),
       WsdMatchResult::kIgnored, ""},
      {"no EndpointReference", Envelope(MatchHeader(pm, kId), Match("Probe", "pub:Computer", xa, false)),
       WsdMatchResult::kIgnored, ""},
      {"no Types", Envelope(MatchHeader(pm, kId), Match("Probe", "", xa)), WsdMatchResult::kIgnored, ""},
      {"secure address", Envelope(MatchHeader(pm, kId), Match("Probe", "pub:Computer", "https://10.0.0.5/")),
       WsdMatchResult::kIgnored, ""},
      {"no XAddrs: resolve", Envelope(MatchHeader(pm, kId), Match("Probe", "pub:Computer", "")),
       WsdMatchResult::kNoAddress, "Computer"},
      {"no header", Envelope("", Match("Probe", "pub:Computer", xa)), WsdMatchResult::kIgnored, ""},
      {"not XML", "<soap:Envelope><soap:Header>", WsdMatchResult::kIgnored, ""},
      {"envelope without a prefix", "<Envelope><Header/></Envelope>", WsdMatchResult::kIgnored, ""},
      {"empty", "", WsdMatchResult::kIgnored, ""},
  };
  for (const Case& c : cases) {
    WsdMatch m;
    ASSERT_EQ(Read(c.text, &m), c.result) << c.what;
    if (c.result == WsdMatchResult::kIgnored) continue;
    EXPECT_EQ(m.type, c.type) << c.what;
    EXPECT_EQ(m.endpoint, "urn:uuid:dev-1") << c.what;
    if (c.result == WsdMatchResult::kMatch) {
      EXPECT_EQ(m.xaddrs, xa) << c.what;
    }
  }
}

TEST(WsdAnswers, ResolveMatchesNeedTheirAddress) {
  WsdMatch m;
  const std::string xa = "http://10.0.0.5:5357/dev";
  EXPECT_EQ(Read(Envelope(MatchHeader("ResolveMatches", kId), Match("Resolve", "pub:Computer", xa)), &m,
                 WsdMatchKind::kResolve),
            WsdMatchResult::kMatch);
  EXPECT_EQ(m.xaddrs, xa);
  EXPECT_EQ(Read(Envelope(MatchHeader("ResolveMatches", kId), Match("Resolve", "pub:Computer", "")), &m,
                 WsdMatchKind::kResolve),
            WsdMatchResult::kIgnored);
  // A ProbeMatches answer is no ResolveMatches answer, and the reverse.
  EXPECT_EQ(
      Read(Envelope(MatchHeader("ProbeMatches", kId), Match("Probe", "pub:Computer", xa)), &m, WsdMatchKind::kResolve),
      WsdMatchResult::kIgnored);
  EXPECT_EQ(Read(Envelope(MatchHeader("ResolveMatches", kId), Match("Resolve", "pub:Computer", xa)), &m),
            WsdMatchResult::kIgnored);
}

std::string Metadata(const std::string& sections) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n" +
         Envelope(
             MatchHeader("GetResponse", kId),
             "<wsx:Metadata xmlns:wsx=\"http://schemas.xmlsoap.org/ws/2004/09/mex\">" + sections + "</wsx:Metadata>");
}

TEST(WsdAnswers, DeviceNames) {
  const std::string this_device =
      "<wsx:MetadataSection Dialect=\"x/ThisDevice\"><wsdp:ThisDevice><wsdp:FriendlyName>Office Printer"
      "</wsdp:FriendlyName></wsdp:ThisDevice></wsx:MetadataSection>";
  auto host = [](const std::string& computer) {
    return "<wsx:MetadataSection Dialect=\"x/Relationship\"><wsdp:Relationship Type=\"x/host\"><wsdp:Host>"
           "<wsa:EndpointReference><wsa:Address>urn:uuid:dev-1</wsa:Address></wsa:EndpointReference>"
           "<wsdp:Types>pub:Computer</wsdp:Types><pub:Computer>" +
           computer + "</pub:Computer></wsdp:Host></wsdp:Relationship></wsx:MetadataSection>";
  };
  struct Case {
    const char* what;
    std::string answer;
    const char* type;
    bool ok;
    const char* name;
  };
  const Case cases[] = {
      {"workgroup", Metadata(this_device + host("NAS1/Workgroup:WORKGROUP")), "Computer", true, "NAS1/WORKGROUP"},
      {"domain", Metadata(this_device + host("PC7/Domain:corp")), "Computer", true, "PC7/corp"},
      {"no slash", Metadata(host("PLAIN:x")), "Computer", true, "PLAIN:x"},
      {"printer", Metadata(this_device + host("NAS1/Workgroup:WG")), "Printer", true, "Office Printer"},
      {"printer without ThisDevice", Metadata(host("NAS1/Workgroup:WG")), "Printer", false, ""},
      {"empty name", Metadata(host("")), "Computer", false, ""},
      {"no head end", "HTTP/1.0 200 OK\r\n" + Envelope("", ""), "Computer", false, ""},
      {"not XML", "HTTP/1.0 200 OK\r\n\r\n<<<", "Computer", false, ""},
  };
  for (const Case& c : cases) {
    std::string name = "unchanged";
    ASSERT_EQ(ReadDeviceName(c.answer, c.type, &name), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.what;
    }
  }
}

TEST(WsdXmlTree, PathsIgnoreCaseAndBacktrack) {
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse("<a:Envelope x:attr=\"1\"><b:Body><M/><M><n>first</n></M><m><N>second</N></m></b:Body>"
                      "</a:Envelope>"),
            tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* env = FindXmlEnvelope(doc);
  ASSERT_NE(env, nullptr);
  StripXmlPrefixes(env);
  EXPECT_STREQ(env->Name(), "Envelope");
  EXPECT_STREQ(env->Attribute("attr"), "1");
  tinyxml2::XMLElement* n = FindXmlPath(env, {"body", "m", "n"});
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->GetText(), "first");
  EXPECT_EQ(FindXmlPath(env, {"Body", "M", "Q"}), nullptr);
  EXPECT_EQ(FindXmlPath(env, {}), nullptr);
}

TEST(WsdXmlTree, ProbeIsWellFormedAndNamesTheRun) {
  tinyxml2::XMLDocument doc;
  const std::string probe = BuildProbe(kId);
  ASSERT_EQ(doc.Parse(probe.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_EQ(probe.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  tinyxml2::XMLElement* env = doc.FirstChildElement("soap:Envelope");
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env->Attribute("xmlns:wsd"), "http://schemas.xmlsoap.org/ws/2005/04/discovery");
  tinyxml2::XMLElement* h = env->FirstChildElement("soap:Header");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->FirstChildElement("wsa:To")->GetText(), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_STREQ(h->FirstChildElement("wsa:Action")->GetText(), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  EXPECT_EQ(std::string(h->FirstChildElement("wsa:MessageID")->GetText()), std::string("urn:uuid:") + kId);
  EXPECT_STREQ(FindXmlPath(env, {"soap:Body", "wsd:Probe", "wsd:Types"})->GetText(), "wsdp:Device");

  const std::string resolve = BuildResolve("r-1", "urn:uuid:a&b");
  tinyxml2::XMLDocument rdoc;
  ASSERT_EQ(rdoc.Parse(resolve.c_str()), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* renv = FindXmlEnvelope(rdoc);
  StripXmlPrefixes(renv);
  EXPECT_STREQ(FindXmlPath(renv, {"Body", "Resolve", "EndpointReference", "Address"})->GetText(), "urn:uuid:a&b");
}

#else

TEST(WsdAnswers, ThisBuildAcceptsNone) {
  EXPECT_FALSE(XmlReadersAvailable());
  WsdMatch m;
  EXPECT_EQ(ReadWsdMatch(
                "<a:Envelope/>", WsdMatchKind::kProbe, [](std::string_view) { return true; }, &m),
            WsdMatchResult::kIgnored);
}

#endif

}  // namespace
}  // namespace zr
