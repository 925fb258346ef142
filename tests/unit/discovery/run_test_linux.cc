// Whole discovery runs against responders on loopback addresses (127.0.0.x,
// so that each "device" has an address of its own): the mDNS and WS-Discovery
// finders, the Resolve of a match without XAddrs, the metadata exchange, and
// hostile answers. The run's targets point at the responders; nothing is
// multicast and no group is joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/proto/tunnel_addresses.h"
#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery.h"
#include "shell/discovery/discovery_run.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// Runs the whole discovery engine in this process against small servers on threads of their own. A
// test sets up Reports, which catches what the run would send to the page, then the responders
// that play devices, and starts the run with a configuration pointing at their endpoints. Answers
// are built as text from the received request, since the id in them has to match. The test then
// waits for the "done" reports and for the run to go idle before it compares the last list. The
// report sink and the current run are process-wide, so tests can't overlap.
uint16_t PortOf(const os::Socket& s) {
  os::Ipv4Endpoint ep;
  s.GetLocal(&ep);
  // The endpoint keeps the port in network byte order; putting the two bytes together by hand
  // gives the number on any host.
  const auto* p = reinterpret_cast<const uint8_t*>(&ep.port);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

os::SocketPtr Udp(uint32_t address) {
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  // Port 0 lets the system choose a free one, which is read back later. ASSERT can't be used in a
  // function that returns a value, so a failed bind is recorded here and the test goes on.
  EXPECT_TRUE(s && s->Bind(os::Ipv4Endpoint{address, 0}) == 0);
  return s;
}

// Reports of the run, in order.
class Reports {
 public:
  Reports() {
    // The sink holds `this` and is called from the run's threads, hence the lock around the list.
    // It must be in place before a run starts.
    SetDiscoveryReportSink([this](const std::string& t) {
      std::lock_guard<std::mutex> g(m_);
      all_.push_back(t);
      cv_.notify_all();
    });
  }
  ~Reports() {
    // The order matters: the run is stopped first, so that no late report reaches this object
    // while it goes away or slips through to the default sink. Tests declare Reports before the
    // responders, so it is destroyed after them.
    StopLanDiscovery(3000);
    SetDiscoveryReportSink(nullptr);
  }
  bool WaitDone(int n, std::chrono::milliseconds limit = 8000ms) {
    std::unique_lock<std::mutex> g(m_);
    // The count is tested under the lock before and after each wake-up, so a "done" that came
    // before the call isn't missed.
    return cv_.wait_for(g, limit, [&] { return DoneLocked() >= n; });
  }
  int done() {
    std::lock_guard<std::mutex> g(m_);
    return DoneLocked();
  }
  std::string last_list() {
    std::lock_guard<std::mutex> g(m_);
    // Every report carries the full list, so the newest one that isn't "done" is the final state.
    for (auto it = all_.rbegin(); it != all_.rend(); ++it)
      if (*it != "done") return *it;
    return "";
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return all_.size();
  }

 private:
  int DoneLocked() const {
    // The caller must hold m_; the mutex isn't recursive, so locking it again here would hang.
    int n = 0;
    for (const auto& t : all_) n += t == "done";
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

// A UDP responder: for each datagram, `answer` sends what it likes.
class Responder {
 public:
  using Answer = std::function<void(const std::string& in, const os::Ipv4Endpoint& from, os::Socket& s)>;
  Responder(uint32_t address, Answer answer) : s_(Udp(address)), answer_(std::move(answer)) {
    // The receive gives up after 100 ms, which lets the loop see stop_; without it a silent socket
    // would keep the destructor waiting.
    s_->SetRecvTimeoutMs(100);
    t_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        os::Ipv4Endpoint from;
        const int n = s_->RecvFrom(buf.data(), buf.size(), &from);
        if (n <= 0) continue;
        const std::string in(buf.data(), static_cast<size_t>(n));
        {
          // The lock covers the list alone. The answer runs outside it on this thread, so whatever
          // the callback refers to has to outlive the responder.
          std::lock_guard<std::mutex> g(m_);
          received_.push_back(in);
        }
        answer_(in, from, *s_);
      }
    });
  }
  ~Responder() {
    // The flag comes before the join, and the join before the members go, because the thread uses
    // the socket, the callback and the list.
    stop_ = true;
    t_.join();
  }
  os::Ipv4Endpoint endpoint() const {
    os::Ipv4Endpoint ep;
    s_->GetLocal(&ep);
    return ep;
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }

 private:
  os::SocketPtr s_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> received_;
  std::thread t_;
};

// A TCP server that answers every request with `answer` and closes.
class MetadataServer {
 public:
  MetadataServer(uint32_t address, std::string answer) : answer_(std::move(answer)) {
    s_ = os::Socket::Open(os::SocketKind::kTcp);
    s_->SetReuseAddr(true);
    EXPECT_EQ(s_->Bind(os::Ipv4Endpoint{address, 0}), 0);
    EXPECT_EQ(s_->Listen(8), 0);
    t_ = std::thread([this] {
      while (!stop_) {
        // Waits in steps of 100 ms so that stop_ is noticed when nobody connects.
        if (s_->Wait(os::kReadable, 100) <= 0) continue;
        os::SocketPtr c = s_->Accept();
        if (!c) continue;
        ++accepted_;
        c->SetRecvTimeoutMs(1000);
        std::string req;
        char buf[4096];
        // Head and body come in one send; read until the body is complete.
        for (;;) {
          const int n = c->Recv(buf, sizeof(buf));
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          const size_t head = req.find("\r\n\r\n");
          // The request is complete at head + 4 + length: 4 for the blank line, and 16 is the
          // length of "Content-Length: ". A client that closes or stays silent for a second ends
          // the loop too, and what has arrived is kept.
          const size_t length = req.find("Content-Length: ");
          if (head != std::string::npos && length != std::string::npos &&
              req.size() >= head + 4 + std::stoul(req.substr(length + 16)))
            break;
        }
        {
          std::lock_guard<std::mutex> g(m_);
          requests_.push_back(req);
        }
        size_t off = 0;
        // Send may take part of the data, so it repeats from where it stopped. A client that hangs
        // up on a long answer ends the loop without failing the test.
        while (off < answer_.size()) {
          const int n = c->Send(answer_.data() + off, answer_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        // The answer gives no length, so the end of the stream is what tells the client that the
        // body is complete.
        c->ShutdownSend();
      }
    });
  }
  ~MetadataServer() {
    stop_ = true;
    t_.join();
  }
  uint16_t port() const { return PortOf(*s_); }
  // Counts connections, even those that send nothing, so a test can show that an address was not
  // contacted at all.
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  os::SocketPtr s_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread t_;
};

// Plain text search, enough for the run's own messages. It returns the bare UUID without
// "urn:uuid:", the form that Soap expects for `relates`, or "" when the element is missing.
std::string MessageIdOf(const std::string& xml) {
  const std::string open = "<wsa:MessageID>urn:uuid:";
  const size_t start = xml.find(open);
  if (start == std::string::npos) return "";
  const size_t end = xml.find("</wsa:MessageID>", start);
  if (end == std::string::npos) return "";
  return xml.substr(start + open.size(), end - start - open.size());
}

std::string Soap(const std::string& action, const std::string& relates, const std::string& body) {
  // RelatesTo carries the id of the message being answered, which ties the answer to its probe.
  // All the prefixes that the bodies use are declared here, so a body can be pasted in as it is.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\" "
         "xmlns:pub=\"http://schemas.microsoft.com/windows/pub/2005/07\" "
         "xmlns:wsx=\"http://schemas.xmlsoap.org/ws/2004/09/mex\"><soap:Header>"
         "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" +
         action + "</wsa:Action><wsa:RelatesTo>urn:uuid:" + relates + "</wsa:RelatesTo></soap:Header><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

std::string MatchBody(const std::string& kind, const std::string& xaddrs) {
  std::string m = "<wsd:" + kind + "Matches><wsd:" + kind +
                  "Match><wsa:EndpointReference><wsa:Address>urn:uuid:dev-1</wsa:Address></wsa:EndpointReference>"
                  "<wsd:Types>wsdp:Device pub:Computer</wsd:Types>";
  // Without addresses the element is left out altogether, not sent empty; that is the case in
  // which the run has to send a Resolve.
  if (!xaddrs.empty()) m += "<wsd:XAddrs>" + xaddrs + "</wsd:XAddrs>";
  return m + "</wsd:" + kind + "Match></wsd:" + kind + "Matches>";
}

std::string MetadataAnswer(const std::string& computer) {
  // The computer name stands in the second metadata section, behind one that describes the device,
  // so the reader has to look past the first.
  return "HTTP/1.0 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n" +
         Soap("GetResponse", "x",
              "<wsx:Metadata><wsx:MetadataSection><wsdp:ThisDevice><wsdp:FriendlyName>f</wsdp:FriendlyName>"
              "</wsdp:ThisDevice></wsx:MetadataSection><wsx:MetadataSection><wsdp:Relationship><wsdp:Host>"
              "<pub:Computer>" +
                  computer + "</pub:Computer></wsdp:Host></wsdp:Relationship></wsx:MetadataSection></wsx:Metadata>");
}

// An mDNS answer echoing the query's id with a PTR for "<instance>._smb._tcp.local.";
// `self_loop` makes its data a pointer to itself instead.
std::string MdnsAnswer(const std::string& query, const std::string& instance, bool self_loop = false) {
  // The first two bytes are the query's id; an answer with another id is ignored.
  std::string a = query.substr(0, 2);
  // The literals hold zero bytes, so each is built with its length. These ten bytes are the flags
  // 0x8400, one question, one answer and two empty counts.
  a += std::string("\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00", 10);
  a += query.substr(12, 21);
  // The fixed part: a name pointing to offset 12, type PTR, class IN and 120 seconds to live.
  a += std::string("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x00\x78", 10);
  std::string data;
  if (self_loop) {
    data = std::string("\xC0\x2D", 2);  // offset 45: this very pointer
  } else {
    // Length byte, instance, then a pointer to the service name in the question. For "MYPC" this
    // is 1 + 4 + 2 = 7 bytes.
    data = std::string(1, static_cast<char>(instance.size())) + instance + std::string("\xC0\x0C", 2);
  }
  // The high byte of the data length is always zero, so the data has to stay below 256 bytes.
  a += static_cast<char>(0);
  a += static_cast<char>(data.size());
  return a + data;
}

void SendTo(os::Socket& s, const std::string& text, const os::Ipv4Endpoint& to) {
  s.SendTo(text.data(), text.size(), to);
}

DiscoveryConfig LoopbackConfig(const os::Ipv4Endpoint& mdns, const os::Ipv4Endpoint& wsd, uint64_t run_ms = 1200) {
  // The waits are short beside run_ms, so a silent socket is asked several times within one run
  // and the test still ends soon.
  DiscoveryConfig c;
  c.mdns_target = mdns;
  c.join_mdns_group = false;
  c.wsd_target = wsd;
  c.run_ms = run_ms;
  c.receive_timeout_ms = 300;
  c.mdns_idle_pause_ms = 50;
  c.metadata_timeout_ms = 1000;
  c.metadata_total_ms = 2000;
  c.bind_address = 0;
  return c;
}

std::string Entry(const char* address, const char* type, const std::string& name) {
  // One entry as the report text writes it; tests join several with "&".
  return std::string(address) + "|" + type + "|" + EncodeModifiedBase64Text(name);
}

TEST(DiscoveryRun, ListsBothFindersDevicesAndReportsDoneTwice) {
  Reports reports;
  // The metadata server shares its address with the WS-Discovery responder below, because a device
  // is asked for metadata only at the address its match came from.
  MetadataServer meta(Ipv4(127, 0, 0, 3), MetadataAnswer("NAS1/Workgroup:WORKGROUP"));
  Responder mdns(Ipv4(127, 0, 0, 2), [](const std::string& q, const os::Ipv4Endpoint& from, os::Socket& s) {
    // 33 is the exact size of the query, and MdnsAnswer copies 21 bytes from offset 12 out of it.
    if (q.size() == 33) SendTo(s, MdnsAnswer(q, "MYPC"), from);
  });
  const std::string xaddrs = "http://127.0.0.3:" + std::to_string(meta.port()) + "/dev";
  Responder wsd(Ipv4(127, 0, 0, 3), [&](const std::string& probe, const os::Ipv4Endpoint& from, os::Socket& s) {
    // Twice, as responders repeat: the second answer changes nothing.
    for (int i = 0; i < 2; ++i) SendTo(s, Soap("ProbeMatches", MessageIdOf(probe), MatchBody("Probe", xaddrs)), from);
  });
  ASSERT_TRUE(StartLanDiscovery(LoopbackConfig(mdns.endpoint(), wsd.endpoint())));
  ASSERT_TRUE(reports.WaitDone(2));
  // "done" is sent while the run is still winding up, so its end is awaited separately before the
  // list and the current run are checked.
  ASSERT_TRUE(DiscoveryWaitIdle(3000));
  // Lower addresses come first. "NAS1/Workgroup:WORKGROUP" is shown without its "Workgroup:"
  // label.
  EXPECT_EQ(reports.last_list(),
            Entry("127.0.0.2", "Computer", "MYPC.") + "&" + Entry("127.0.0.3", "Computer", "NAS1/WORKGROUP"));
  EXPECT_EQ(reports.done(), 2);
  EXPECT_EQ(CurrentDiscoveryRun().Get(), nullptr);  // the run left by itself

  // The match was sent twice for each probe, yet the device was asked once.
  ASSERT_EQ(meta.requests().size(), 1u);
  const std::string req = meta.requests()[0];
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix.
  EXPECT_EQ(req.rfind("POST /dev HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req.find("Host: 127.0.0.3:" + std::to_string(meta.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(req.find("<wsa:To>urn:uuid:dev-1</wsa:To>"), std::string::npos);
  EXPECT_NE(req.find("<wsa:Address>urn:uuid:" + ClientUuid() + "</wsa:Address>"), std::string::npos);
  // Both probes of the run carry its one message id (a resend after each silence).
  const auto probes = wsd.received();
  ASSERT_GE(probes.size(), 1u);
  for (const auto& p : probes) EXPECT_EQ(MessageIdOf(p), MessageIdOf(probes[0]));
}

TEST(DiscoveryRun, AMatchWithoutAddressIsResolved) {
  Reports reports;
  MetadataServer meta(Ipv4(127, 0, 0, 3), MetadataAnswer("PC7/Domain:corp"));
  const std::string xaddrs = "http://127.0.0.3:" + std::to_string(meta.port()) + "/dev";
  // Reads queries and stays silent, so the device can come from WS-Discovery alone.
  Responder mdns(Ipv4(127, 0, 0, 2), [](const std::string&, const os::Ipv4Endpoint&, os::Socket&) {});
  Responder wsd(Ipv4(127, 0, 0, 3), [&](const std::string& in, const os::Ipv4Endpoint& from, os::Socket& s) {
    // The '<' after the action name keeps Probe apart from longer names such as ProbeMatches. The
    // first answer has no address; the second is sent only to a Resolve that names the device from
    // the first.
    if (in.find("/discovery/Probe<") != std::string::npos) {
      SendTo(s, Soap("ProbeMatches", MessageIdOf(in), MatchBody("Probe", "")), from);
    } else if (in.find("/discovery/Resolve<") != std::string::npos &&
               in.find("<wsa:Address>urn:uuid:dev-1</wsa:Address>") != std::string::npos) {
      SendTo(s, Soap("ResolveMatches", MessageIdOf(in), MatchBody("Resolve", xaddrs)), from);
    }
  });
  ASSERT_TRUE(StartLanDiscovery(LoopbackConfig(mdns.endpoint(), wsd.endpoint())));
  ASSERT_TRUE(reports.WaitDone(2));
  ASSERT_TRUE(DiscoveryWaitIdle(3000));
  EXPECT_EQ(reports.last_list(), Entry("127.0.0.3", "Computer", "PC7/corp"));
}

TEST(DiscoveryRun, HostileAnswersLeaveTheListSane) {
  Reports reports;
  // Listeners at addresses that no answer may make us reach.
  MetadataServer loopback(Ipv4(127, 0, 0, 1), MetadataAnswer("EVIL"));
  MetadataServer elsewhere(Ipv4(127, 0, 0, 4), MetadataAnswer("EVIL"));
  // A device whose metadata answer is far too long.
  MetadataServer huge(Ipv4(127, 0, 0, 5), MetadataAnswer(std::string(100000, 'x')));
  // Two more sockets let the one responder answer as if from other devices, since the sender's
  // address decides which device a match belongs to.
  os::SocketPtr from5 = Udp(Ipv4(127, 0, 0, 5));
  os::SocketPtr from6 = Udp(Ipv4(127, 0, 0, 6));
  Responder mdns(Ipv4(127, 0, 0, 2), [](const std::string& q, const os::Ipv4Endpoint& from, os::Socket& s) {
    if (q.size() != 33) return;
    // The bad answers go out before the good one, so MYPC is listed only if the reader carries on
    // after them.
    SendTo(s, MdnsAnswer(q, "", true), from);
    SendTo(s, std::string("\x00\x01", 2), from);  // short
    SendTo(s, MdnsAnswer(q, "MYPC"), from);
  });
  const std::string to_loopback = "http://127.0.0.1:" + std::to_string(loopback.port()) + "/";
  const std::string to_elsewhere = "http://127.0.0.4:" + std::to_string(elsewhere.port()) + "/";
  const std::string to_huge = "http://127.0.0.5:" + std::to_string(huge.port()) + "/";
  Responder wsd(Ipv4(127, 0, 0, 3), [&](const std::string& probe, const os::Ipv4Endpoint& from, os::Socket& s) {
    const std::string id = MessageIdOf(probe);
    SendTo(s, "<not xml", from);
    // The match comes from .3 but names a server on .1, and the one from .6 names .4. Neither is
    // followed. The one from .5 names its own address and is.
    SendTo(s, Soap("ProbeMatches", id, MatchBody("Probe", to_loopback)), from);
    SendTo(*from5, Soap("ProbeMatches", id, MatchBody("Probe", to_huge)), from);
    SendTo(*from6, Soap("ProbeMatches", id, MatchBody("Probe", to_elsewhere)), from);
  });
  ASSERT_TRUE(StartLanDiscovery(LoopbackConfig(mdns.endpoint(), wsd.endpoint())));
  ASSERT_TRUE(reports.WaitDone(2));
  ASSERT_TRUE(DiscoveryWaitIdle(4000));
  // Each sender is still listed, but under its address: two were not asked for a name, and the
  // third gave one that was far too long.
  EXPECT_EQ(reports.last_list(),
            Entry("127.0.0.2", "Computer", "MYPC.") + "&" + Entry("127.0.0.3", "Computer", "127.0.0.3") + "&" +
                Entry("127.0.0.5", "Computer", "127.0.0.5") + "&" + Entry("127.0.0.6", "Computer", "127.0.0.6"));
  EXPECT_EQ(loopback.accepted(), 0);
  EXPECT_EQ(elsewhere.accepted(), 0);
  // The server was reached once, and its oversized answer did not lead to a second try.
  EXPECT_EQ(huge.accepted(), 1);
}

TEST(DiscoveryRun, StopEndsTheRunAtOnceWithoutDone) {
  Reports reports;
  Responder mdns(Ipv4(127, 0, 0, 2), [](const std::string& q, const os::Ipv4Endpoint& from, os::Socket& s) {
    if (q.size() == 33) SendTo(s, MdnsAnswer(q, "MYPC"), from);
  });
  Responder wsd(Ipv4(127, 0, 0, 3), [](const std::string&, const os::Ipv4Endpoint&, os::Socket&) {});
  // The run would last 20 s and a receive 3 s, so neither can end by itself within the time
  // measured below.
  DiscoveryConfig c = LoopbackConfig(mdns.endpoint(), wsd.endpoint(), 20000);
  c.receive_timeout_ms = 3000;
  c.mdns_idle_pause_ms = 1000;
  ASSERT_TRUE(StartLanDiscovery(c));
  // Waits up to 2 s for the first report, so the stop hits a run that is really under way.
  for (int i = 0; i < 200 && reports.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reports.last_list(), Entry("127.0.0.2", "Computer", "MYPC."));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopLanDiscovery(3000));
  // The bound is half the receive timeout, so stopping has to wake a waiting receive and not sit
  // it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // A stopped run stays silent; "done" is kept for runs that finish by themselves.
  EXPECT_EQ(reports.done(), 0);
  EXPECT_EQ(CurrentDiscoveryRun().Get(), nullptr);
}

TEST(DiscoveryRun, ANewStartSilencesTheOlderRun) {
  Reports reports;
  Responder mdns(Ipv4(127, 0, 0, 2), [](const std::string& q, const os::Ipv4Endpoint& from, os::Socket& s) {
    if (q.size() == 33) SendTo(s, MdnsAnswer(q, "MYPC"), from);
  });
  Responder wsd(Ipv4(127, 0, 0, 3), [](const std::string&, const os::Ipv4Endpoint&, os::Socket&) {});
  DiscoveryConfig c = LoopbackConfig(mdns.endpoint(), wsd.endpoint(), 800);
  ASSERT_TRUE(StartLanDiscovery(c));
  // The second start takes the place of the first run, which is still going, and gets a list of
  // its own.
  ASSERT_TRUE(StartLanDiscovery(c));
  ASSERT_TRUE(reports.WaitDone(2));
  ASSERT_TRUE(DiscoveryWaitIdle(3000));
  // Two, not four: the replaced run sends no "done". The count is taken once everything is idle,
  // so a late one would show.
  EXPECT_EQ(reports.done(), 2);
  EXPECT_EQ(reports.last_list(), Entry("127.0.0.2", "Computer", "MYPC."));
}

}  // namespace
}  // namespace zr
