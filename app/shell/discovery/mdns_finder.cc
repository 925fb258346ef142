// The mDNS finder's thread (see discovery_run.h): one PTR query for SMB
// hosts to the mDNS group, then the answers for the run's 10 seconds.
//
// The socket is bound to the tunnel address while the adapter link runs
// (else to any address), gets multicast TTL 5, loop-back on and membership
// of the group; a socket that cannot be set up, or a query that cannot be
// sent, ends the finder without "done". Each answer is read by
// ParseMdnsResponse; a receive that yields no record (the 3-second time-out
// included) is followed by a pause. At the end the socket is closed and
// "done" reported. A cancelled run ends the finder at once, silently.
#include <vector>

#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery_run.h"
#include "shell/discovery/mdns.h"
#include "zr/os/clock.h"

namespace zr {

void mDns::HandleHost(const std::string& name, uint32_t sender) {
  if (!run_->alive()) return;
  TheDeviceMap().Add(run_->generation(), DeviceRecord{name, sender, kDeviceComputer});
  run_->ReportDevices();
}

void mDns::Run() {
  struct Ended {
    Wsd* run;
    ~Ended() { run->WorkerEnded(); }
  } ended{run_.get()};
  const DiscoveryConfig& config = run_->config();
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  if (!s) return;
  auto field = std::make_shared<os::SocketField>(s);
  if (!run_->RegisterSocket(field)) return;
  struct Forget {
    Wsd* run;
    std::shared_ptr<os::SocketField> field;
    ~Forget() { run->ForgetSocket(field); }
  } forget{run_.get(), field};

  if (!run_->BindToTunnel(*s) && s->Bind(os::Ipv4Endpoint{0, 0}) != 0) return;
  s->SetMulticastTtl(kMdnsMulticastTtl);
  s->SetMulticastLoop(true);
  if (config.join_mdns_group && s->JoinMulticastGroup(config.mdns_target.addr, 0) != 0) return;
  s->SetRecvTimeoutMs(config.receive_timeout_ms);

  std::vector<uint8_t> buffer(kMdnsBufferSize);
  const uint16_t id = NextMdnsQueryId();
  uint8_t query[kMdnsQuerySize];
  BuildMdnsQuery(id, query, sizeof(query));
  if (s->SendTo(query, sizeof(query), config.mdns_target) != static_cast<int>(sizeof(query))) return;

  const uint64_t start = os::TickCount64();
  while (os::TickCount64() - start < config.run_ms) {
    os::Ipv4Endpoint from;
    const int n = s->RecvFrom(buffer.data(), buffer.size(), &from);
    if (!run_->alive()) return;
    int walked = 0;
    if (n > 0) {
      walked = ParseMdnsResponse(buffer.data(), static_cast<size_t>(n), id,
                                 [this, &from](const std::string& name) { HandleHost(name, from.addr); });
    }
    if (walked == 0 && !run_->Pause(config.mdns_idle_pause_ms)) return;
  }
  field->Cancel();
  run_->ReportDone();
}

}  // namespace zr
