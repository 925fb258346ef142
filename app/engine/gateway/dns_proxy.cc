// The DNS proxy; see dns_proxy.h.
#include "engine/gateway/dns_proxy.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/config/deployment.h"
#include "engine/core/never_destroyed.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

// Answers client DNS queries in two stages that meet in the pending table. HandleDnsQuery parses a
// query on the caller's thread and either replies at once or stores it under its DNS id and starts
// a DnsThread. That thread resolves the name without the table lock, then AnswerDnsQuery filters
// the address, takes the lock, finds the entry again, replies and erases it. An id that is still
// pending causes a new query with that id to be dropped.
struct PendingQuery {
  DnsQuestion q;
  uint32_t client = 0;
  uint16_t client_port = 0;
  uint64_t generation = 0;
};

struct DnsTable {
  CCriticalSection lock;
  std::map<uint16_t, PendingQuery> pending;
};

DnsTable& TheDnsTable() {
  static NeverDestroyed<DnsTable> t;
  return *t;
}

// HandleDnsQuery counts up before it constructs a DnsThread, and the destructor counts down, so a
// slot stays taken for the object's whole life.
std::atomic<int> g_dns_threads{0};

// Folds only `a` to lower case, so `b` must be given in lower case.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

bool InCloudDomain(const std::string& name) {
  auto d = GetDeployment();
  if (!d || d->cloud_domain.empty()) return false;
  const std::string& domain = d->cloud_domain;
  if (name == domain) return true;
  // The character before the suffix must be a dot. With the domain "example.com", "a.example.com"
  // passes (index 13 - 11 - 1 = 1 is the dot), while "badexample.com" fails on the 'd' at index 2.
  return name.size() > domain.size() && name.compare(name.size() - domain.size(), domain.size(), domain) == 0 &&
         name[name.size() - domain.size() - 1] == '.';
}

void SendReply(const PendingQuery& p, uint8_t rcode, uint32_t address) {
  const auto reply = BuildDnsReply(p.q, rcode, address);
  gw::SendUdp(p.generation, reply.data(), reply.size(), TunnelAddresses::Get().dns, HostToNet16(53), p.client,
              p.client_port);
}

// `name` may have lost its ".localdomain" suffix, so the pending entry is matched against `asked`,
// the text as it stood in the query. Filtering and logging come before the lock; a refused address
// becomes 0, which the reply turns into a name error.
void AnswerDnsQuery(const std::string& name, const std::string& asked, uint16_t id, uint32_t address, bool built_in) {
  if (address != 0 && !built_in && !InCloudDomain(name)) {
    if (IsAddressAllowed(address)) {
      gw::Log("DNS resolved - " + os::FormatIpv4(address) + "=" + gw::EscapeForLog(name));
    } else {
      gw::Log("DNS denied - " + gw::EscapeForLog(name));
      address = 0;
    }
  }
  auto& t = TheDnsTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  auto it = t.pending.find(id);
  // ResetDns may have removed the entry while the name was being resolved, or the id may now
  // belong to a query for another name, which has its own thread to answer it.
  if (it == t.pending.end() || it->second.q.name != asked) return;
  SendReply(it->second, address ? kDnsNoError : kDnsNameError, address);
  t.pending.erase(it);
}

class DnsThread : public CThread {
 public:
  DnsThread(uint16_t id, std::string name) : id_(id), name_(std::move(name)) {}
  ~DnsThread() override { g_dns_threads.fetch_sub(1); }

 protected:
  void Run() override {
    std::string name = name_;
    static const std::string kLocal = ".localdomain";
    // "zr-server.localdomain" has 21 characters and is cut to the first 9. The strict comparison
    // keeps a bare ".localdomain" from becoming an empty name.
    if (name.size() > kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0) {
      name.resize(name.size() - kLocal.size());
    }
    uint32_t address = 0;
    bool built_in = false;
    if (EqualsNoCase(name, "zorvane_server") || EqualsNoCase(name, "zorvane-server") ||
        EqualsNoCase(name, "zr_server") || EqualsNoCase(name, "zr-server")) {
      address = TunnelAddresses::Get().gateway;  // the server's own name: no filter
      built_in = true;
    } else {
      address = gw::Backend()->Resolve(name);
    }
    AnswerDnsQuery(name, name_, id_, address, built_in);
  }

 private:
  uint16_t id_;
  std::string name_;
};

}  // namespace

bool ParseDnsQuestion(const uint8_t* p, size_t n, DnsQuestion* out) {
  if (p == nullptr || n <= 12) return false;
  out->id = wire::LoadBe16(p);
  if ((p[2] & 0x80) != 0) return false;  // a response, not a query
  out->recursion_desired = (p[2] & 1) != 0;
  if (wire::LoadBe16(p + 4) == 0) return false;  // no question
  size_t i = 12;
  std::string name;
  for (;;) {
    if (i >= n) return false;
    const uint8_t len = p[i];
    if (len == 0) {
      ++i;
      break;
    }
    if (len >= 64) return false;  // compressed or extended label
    if (i + 1 + len > n) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
    // The limit counts the encoded form with its length bytes. Labels that reach exactly 255 pass
    // here, but the closing zero makes 256 and the test after the loop refuses them.
    if (i - 12 > 255) return false;
  }
  if (name.empty() || i - 12 > 255) return false;
  if (i + 4 > n) return false;
  out->type = wire::LoadBe16(p + i);
  out->klass = wire::LoadBe16(p + i + 2);
  out->name = std::move(name);
  out->question.assign(p + 12, p + i + 4);
  return true;
}

std::vector<uint8_t> BuildDnsReply(const DnsQuestion& q, uint8_t rcode, uint32_t address) {
  const size_t qlen = q.question.size();
  std::vector<uint8_t> r(12 + qlen + (address ? 16 : 0), 0);
  uint8_t* p = r.data();
  wire::StoreBe16(p, q.id);
  p[2] = static_cast<uint8_t>(0x80 | (q.recursion_desired ? 1 : 0));
  p[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0f));
  wire::StoreBe16(p + 4, 1);
  wire::StoreBe16(p + 6, address ? 1 : 0);
  if (qlen) std::memcpy(p + 12, q.question.data(), qlen);
  if (address) {
    uint8_t* a = p + 12 + qlen;
    // 0xc000 marks a compression pointer and 12 is its offset, so the question must stay directly
    // behind the 12-byte header.
    wire::StoreBe16(a, 0xc00c);     // the name at byte 12
    wire::StoreBe16(a + 2, 1);      // A
    wire::StoreBe16(a + 4, 1);      // IN
    wire::StoreBe32(a + 6, 21518);  // TTL
    wire::StoreBe16(a + 10, 4);
    wire::StoreNet32(a + 12, address);
  }
  return r;
}

namespace gw {

// True means that a resolver thread was started; queries answered on the spot return false, as do
// dropped ones.
bool HandleDnsQuery(const uint8_t* payload, size_t length, uint32_t client, uint16_t client_port) {
  PendingQuery p;
  if (!ParseDnsQuestion(payload, length, &p.q) || p.q.id == 0) return false;
  p.client = client;
  p.client_port = client_port;
  p.generation = CurrentClientGeneration();
  auto& t = TheDnsTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  if (t.pending.count(p.q.id)) return false;
  if (p.q.klass != 1) {
    SendReply(p, kDnsNotImplemented, 0);
    return false;
  }
  if (p.q.name.rfind("1.0.0.127", 0) == 0 || p.q.type == 12) {
    SendReply(p, kDnsNameError, 0);  // no reverse lookups
    return false;
  }
  if (p.q.type == 28) {
    SendReply(p, kDnsNoError, 0);  // no IPv6 inside the tunnel: an empty answer
    return false;
  }
  if (p.q.type != 1) {
    SendReply(p, kDnsNotImplemented, 0);
    return false;
  }
  // fetch_add returns the count before this query, so a result equal to the limit means all slots
  // were taken, and the increment is undone.
  if (g_dns_threads.fetch_add(1) >= kMaxDnsThreads) {
    g_dns_threads.fetch_sub(1);
    return false;
  }
  auto thread = std::make_shared<DnsThread>(p.q.id, p.q.name);
  const uint16_t id = p.q.id;
  t.pending.emplace(id, std::move(p));
  // The lock is still held here, so even a thread that resolves at once waits in AnswerDnsQuery
  // until the entry is in place and this call is done.
  if (CThread::Start(std::move(thread)) == 0) {
    // Without a thread nobody would remove the entry, and its id would stay blocked until the next
    // reset.
    t.pending.erase(id);
    return false;
  }
  return true;
}

// Running resolver threads are not stopped; they find no matching entry later and end without a
// reply.
void ResetDns() {
  auto& t = TheDnsTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  t.pending.clear();
}

}  // namespace gw

size_t PendingDnsCount() {
  auto& t = TheDnsTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  return t.pending.size();
}

}  // namespace zr
