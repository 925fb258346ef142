// The ICMP echo relay: each permitted echo request of the client is pinged
// from the server and, when the target answers, the client gets an echo
// reply from the request's destination, in the request's generation.
//
// With the backend's echo channel (zr/os/icmp.h; the system's on Linux) one
// channel serves every request. The reader thread registers the request
// under a sequence number of the relay's own, sends it and then takes the
// replies that already wait: a target on this machine or one hop away
// (the gateway address, a local namespace) has answered before the send
// returned, and such a ping is answered on the reader thread with no thread
// hand-off. Replies that come later are taken by the IcmpReplies thread,
// which runs while requests are pending: it waits on the channel until the
// earliest request's time (4 s) is up, answers every reply that matches a
// pending request (sequence number, source address and data), writes "Ping
// failed" for each request whose time is up, and ends once none is left.
// A reply that matches nothing (late, foreign) is dropped.
//
// Without a channel (Windows, where the system's echo service is one
// blocking call, or a system that refuses ICMP sockets) each request runs
// on an Icmp thread of its own that makes one blocking Ping call, answers or
// logs, and deletes itself.
//
// Either way at most kMaxIcmpPings requests are relayed at once; more are
// dropped (the client sees a lost ping). The answer goes to the client
// before its "Ping success" line is written. The relay's lock guards the
// pending table, the channel and the thread flag; it is a leaf (the sink
// and the log are called without it).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/net.h"
#include "engine/core/never_destroyed.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/packet.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/clock.h"
#include "zr/os/icmp.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

constexpr uint32_t kPingTimeoutMs = 4000;
// Replies the reader thread takes after a send; the rest wait for the thread.
constexpr size_t kRepliesOnReader = 16;
constexpr size_t kRepliesPerWake = 64;

struct EchoRequest {
  uint16_t identification = 0;  // of the request's IPv4 header
  uint32_t destination = 0;     // as the client addressed it
  uint32_t target = 0;          // where it is pinged (the gateway address as loopback)
  // The whole ICMP message, held in place: a ping costs no allocation.
  std::array<uint8_t, gw::kMaxEchoMessage> message{};
  size_t message_size = 0;
  uint64_t generation = 0;
  uint16_t sequence = 0;  // on the channel
  uint64_t deadline = 0;

  const uint8_t* data() const { return message.data() + 8; }  // after the ICMP header
  size_t data_size() const { return message_size - 8; }
};

struct Relay {
  std::mutex lock;
  std::shared_ptr<GatewayBackend> owner;  // the backend the channel came from
  std::shared_ptr<os::IcmpEchoChannel> channel;
  std::vector<EchoRequest> pending;  // at most kMaxIcmpPings
  uint16_t next_sequence = 0;
  bool thread_running = false;
};

Relay& TheRelay() {
  static NeverDestroyed<Relay> r;
  return *r;
}

std::atomic<int> g_icmp_threads{0};

// The echo reply to `r`, to the client of its generation, then the log line.
void Answer(const EchoRequest& r) {
  const size_t n = r.message_size;
  uint8_t packet[20 + gw::kMaxEchoMessage] = {};
  uint8_t* reply = packet + 20;
  std::memcpy(reply + 4, r.message.data() + 4, n - 4);  // identifier, sequence number, data
  const uint16_t sum = InternetChecksum(reply, n);
  std::memcpy(reply + 2, &sum, 2);
  WriteIpv4Header(packet, n, r.destination, TunnelAddresses::Get().client, kProtoIcmp, r.identification);
  gw::SendToClient(r.generation, packet, 20 + n);
  gw::Log("Ping success - " + os::FormatIpv4(r.destination));
}

void LogFailed(const EchoRequest& r) { gw::Log("Ping failed - " + os::FormatIpv4(r.destination)); }

// Takes up to `limit` waiting replies and answers the requests they match.
void TakeReplies(os::IcmpEchoChannel& channel, size_t limit) {
  thread_local os::IcmpEchoReply reply;  // keeps its data's room from ping to ping
  auto& relay = TheRelay();
  for (size_t i = 0; i < limit && channel.TakeReply(&reply); ++i) {
    EchoRequest done;
    {
      std::lock_guard<std::mutex> g(relay.lock);
      auto it = std::find_if(relay.pending.begin(), relay.pending.end(), [&](const EchoRequest& r) {
        return r.sequence == reply.sequence && r.target == reply.address && reply.data.size() == r.data_size() &&
               std::memcmp(reply.data.data(), r.data(), reply.data.size()) == 0;
      });
      if (it == relay.pending.end()) continue;
      done = *it;
      relay.pending.erase(it);
    }
    Answer(done);
  }
}

// Runs while requests are pending on the channel.
class IcmpReplies : public CThread {
 protected:
  void Run() override {
    auto& relay = TheRelay();
    for (;;) {
      std::vector<EchoRequest> expired;
      std::shared_ptr<os::IcmpEchoChannel> channel;
      uint64_t wait = 0;
      {
        std::lock_guard<std::mutex> g(relay.lock);
        const uint64_t now = os::TickCount64();
        auto late = std::stable_partition(relay.pending.begin(), relay.pending.end(),
                                          [&](const EchoRequest& r) { return r.deadline > now; });
        std::copy(late, relay.pending.end(), std::back_inserter(expired));
        relay.pending.erase(late, relay.pending.end());
        if (relay.pending.empty()) {
          relay.thread_running = false;
        } else {
          wait = relay.pending.front().deadline - now;  // the oldest request is first
          channel = relay.channel;
        }
      }
      for (const EchoRequest& r : expired) LogFailed(r);
      if (wait == 0) return;
      if (!channel) {  // the backend was swapped: what is left can only time out
        os::SleepMs(wait);
        continue;
      }
      channel->WaitReadable(static_cast<uint32_t>(wait));
      TakeReplies(*channel, kRepliesPerWake);
    }
  }
};

// One request pinged by a blocking call on a thread of its own.
class Icmp : public CThread {
 public:
  explicit Icmp(const EchoRequest& request) : request_(request) {}
  ~Icmp() override { g_icmp_threads.fetch_sub(1); }

 protected:
  void Run() override {
    const EchoRequest& r = request_;
    if (!gw::Backend()->Ping(r.target, r.data(), r.data_size())) {
      LogFailed(r);
      return;
    }
    Answer(r);
  }

 private:
  EchoRequest request_;
};

void StartIcmpThread(const EchoRequest& request) {
  if (g_icmp_threads.fetch_add(1) >= gw::kMaxIcmpPings) {
    g_icmp_threads.fetch_sub(1);
    return;
  }
  CThread::Start(std::make_shared<Icmp>(request));  // a failed start frees the object (and its count)
}

}  // namespace

std::unique_ptr<os::IcmpEchoChannel> GatewayBackend::OpenEchoChannel() { return os::IcmpEchoChannel::Open(); }

bool GatewayBackend::Ping(uint32_t address, const uint8_t* data, size_t size) {
  return os::IcmpEcho(address, data, size, kPingTimeoutMs);
}

namespace gw {

void RelayEcho(uint16_t identification, uint32_t destination, const uint8_t* message, size_t length,
               uint64_t generation) {
  if (length < 9 || length > kMaxEchoMessage || message[0] != 8) return;
  EchoRequest r;
  r.identification = identification;
  r.destination = destination;
  r.target = destination == TunnelAddresses::Get().gateway ? Ipv4(127, 0, 0, 1) : destination;
  std::memcpy(r.message.data(), message, length);
  r.message_size = length;
  r.generation = generation;

  std::shared_ptr<GatewayBackend> backend = Backend();
  auto& relay = TheRelay();
  std::shared_ptr<os::IcmpEchoChannel> channel;
  {
    std::lock_guard<std::mutex> g(relay.lock);
    if (relay.owner != backend) {
      relay.owner = backend;
      relay.channel = backend->OpenEchoChannel();
    }
    channel = relay.channel;
    if (channel) {
      if (relay.pending.size() >= static_cast<size_t>(kMaxIcmpPings)) return;
      relay.pending.reserve(kMaxIcmpPings);  // once: the table never grows past it
      auto used = [&](uint16_t s) {
        return std::any_of(relay.pending.begin(), relay.pending.end(),
                           [s](const EchoRequest& p) { return p.sequence == s; });
      };
      do {
        r.sequence = ++relay.next_sequence;
      } while (used(r.sequence));
      r.deadline = os::TickCount64() + kPingTimeoutMs;
      relay.pending.push_back(r);
    }
  }
  if (!channel) return StartIcmpThread(r);

  if (!channel->Send(r.target, r.sequence, message + 8, length - 8)) {
    bool was_pending = false;
    {
      std::lock_guard<std::mutex> g(relay.lock);
      auto it = std::find_if(relay.pending.begin(), relay.pending.end(),
                             [&](const EchoRequest& p) { return p.sequence == r.sequence; });
      if (it != relay.pending.end()) {
        relay.pending.erase(it);
        was_pending = true;
      }
    }
    if (was_pending) LogFailed(r);
    return;
  }
  TakeReplies(*channel, kRepliesOnReader);
  bool start = false;
  {
    std::lock_guard<std::mutex> g(relay.lock);
    start = !relay.pending.empty() && !relay.thread_running;
    if (start) relay.thread_running = true;
  }
  if (start && CThread::Start(std::make_shared<IcmpReplies>()) == 0) {
    std::lock_guard<std::mutex> g(relay.lock);
    relay.thread_running = false;  // the next request tries again
  }
}

}  // namespace gw

bool PingHost(uint32_t address, const PacketBuffer& message) {
  if (message.data == nullptr || message.length < 8) return false;
  return os::IcmpEcho(address, message.data + 8, static_cast<size_t>(message.length - 8), kPingTimeoutMs);
}

}  // namespace zr
