// The WS-Discovery finder and the metadata requests (see discovery_run.h).
//
// Wsd::Run probes the WS-Discovery group and reads the answers for the run's
// 10 seconds, probing again after each 3-second silence. An answer from an
// address not yet listed that is a ProbeMatch to this run's Probe lists the
// device (a computer or a printer) with its address as its name and starts
// one WsdHttpGet for its metadata. Many responders leave the service address
// (XAddrs) out of their ProbeMatch; for those the finder multicasts one
// Resolve of the match's endpoint and takes the ResolveMatch that answers it
// as it takes a ProbeMatch.
//
// WsdHttpGet fetches the metadata with a SOAP Get over HTTP and renames the
// entry. The service address must name the device that sent the match: its
// host must resolve to the sender's own address (any port on it), so no
// answer can make the program connect elsewhere. The answer is capped in
// size (kMaxMetadataAnswer) and in time (each receive and the whole
// exchange), and requests per run are capped (kMaxMetadataRequests).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery_run.h"
#include "shell/discovery/wsd_xml.h"
#include "zr/os/clock.h"

namespace zr {
namespace {

uint16_t NetPort(uint16_t port) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t out;
  std::memcpy(&out, bytes, sizeof(out));
  return out;
}

}  // namespace

bool Wsd::SendProbe(const std::string& probe) {
  os::SocketPtr s = socket_->Get();
  if (!s) return false;
  const int n = s->SendTo(probe.data(), probe.size(), config_.wsd_target);
  if (n < 0 || static_cast<size_t>(n) < probe.size()) {
    socket_->Cancel();
    return false;
  }
  return true;
}

void Wsd::SendResolve(const std::string& endpoint, uint32_t sender) {
  if (resolve_ids_.size() >= static_cast<size_t>(kMaxResolves) || !resolved_.insert(sender).second) return;
  resolve_ids_.push_back(MakeUuid());
  const std::string resolve = BuildResolve(resolve_ids_.back(), endpoint);
  if (os::SocketPtr s = socket_->Get()) s->SendTo(resolve.data(), resolve.size(), config_.wsd_target);
}

void Wsd::StartMetadataRequest(const std::string& xaddrs, const std::string& endpoint, uint32_t sender) {
  // A service address that cannot be used gives no request at all.
  if (!SplitXAddrs(xaddrs, nullptr)) return;
  if (metadata_started_ >= kMaxMetadataRequests) return;
  ++metadata_started_;
  auto get = std::make_shared<WsdHttpGet>(shared_from_this(), xaddrs, endpoint, sender);
  WorkerStarted();
  if (CThread::Start(get) == 0) WorkerEnded();
}

void Wsd::HandleProbeMatches(std::string_view text, uint32_t sender, uint16_t /*sender_port*/) {
  if (TheDeviceMap().Contains(sender)) return;
  WsdMatch match;
  WsdMatchResult result = ReadWsdMatch(
      text, WsdMatchKind::kProbe,
      [this](std::string_view relates_to) { return !message_id_.empty() && EndsWith(relates_to, message_id_); },
      &match);
  if (result == WsdMatchResult::kIgnored && !resolve_ids_.empty()) {
    result = ReadWsdMatch(
        text, WsdMatchKind::kResolve,
        [this](std::string_view relates_to) {
          return std::any_of(resolve_ids_.begin(), resolve_ids_.end(),
                             [relates_to](const std::string& id) { return EndsWith(relates_to, id); });
        },
        &match);
  }
  if (result == WsdMatchResult::kNoAddress) {
    SendResolve(match.endpoint, sender);
    return;
  }
  if (result != WsdMatchResult::kMatch || !alive()) return;
  if (!TheDeviceMap().Add(generation_, DeviceRecord{"", sender, match.type})) return;
  ReportDevices();
  StartMetadataRequest(match.xaddrs, match.endpoint, sender);
}

void Wsd::HandleDeviceMetadata(std::string_view answer, uint32_t device) {
  std::optional<DeviceRecord> record = TheDeviceMap().Find(device);
  if (!record) return;
  std::string name;
  if (!ReadDeviceName(answer, record->type, &name)) return;
  if (!alive() || !TheDeviceMap().Rename(generation_, device, name)) return;
  ReportDevices();
}

void Wsd::Run() {
  struct Ended {
    Wsd* run;
    ~Ended() { run->WorkerEnded(); }
  } ended{this};
  message_id_ = MakeUuid();
  const std::string probe = BuildProbe(message_id_);
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  if (!s) return;
  socket_->Set(s);
  if (!alive()) {
    socket_->Cancel();
    return;
  }
  BindToTunnel(*s);
  s->SetBroadcast(true);
  if (!SendProbe(probe)) return;
  s->SetRecvTimeoutMs(config_.receive_timeout_ms);

  std::vector<char> buffer(kWsdBufferSize);
  const uint64_t start = os::TickCount64();
  while (os::TickCount64() - start < config_.run_ms) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    os::Ipv4Endpoint from;
    const int n = s->RecvFrom(buffer.data(), buffer.size() - 1, &from);
    if (!alive()) {
      socket_->Cancel();
      return;
    }
    if (n >= 0) {
      HandleProbeMatches(std::string_view(buffer.data(), static_cast<size_t>(n)), from.addr, from.port);
      continue;
    }
    const int err = os::LastSocketError();
    if (err == os::kWsaEconnreset) continue;
    if (err == os::kWsaEtimedout) {
      if (!SendProbe(probe)) break;
      continue;
    }
    break;
  }
  socket_->Cancel();
  ReportDone();
}

void WsdHttpGet::Run() {
  struct Ended {
    Wsd* run;
    ~Ended() { run->WorkerEnded(); }
  } ended{run_.get()};
  const DiscoveryConfig& config = run_->config();
  HttpUrl url;
  if (!SplitXAddrs(xaddrs_, &url)) return;
  // The device is reached only at the address that answered the probe.
  const uint32_t device = ResolveHost(url.host);
  if (device == 0 || device != sender_ || !run_->alive()) return;

  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  if (!s) return;
  auto field = std::make_shared<os::SocketField>(s);
  if (!run_->RegisterSocket(field)) return;
  struct Forget {
    Wsd* run;
    std::shared_ptr<os::SocketField> field;
    ~Forget() { run->ForgetSocket(field); }
  } forget{run_.get(), field};

  s->SetRecvTimeoutMs(config.metadata_timeout_ms);
  if (ConnectWithTimeout(*s, os::Ipv4Endpoint{device, NetPort(url.port)},
                         static_cast<int>(config.metadata_timeout_ms)) != 0)
    return;
  if (!run_->alive()) return;
  const std::string request = BuildMetadataRequest(url, BuildMetadataBody(endpoint_, MakeUuid(), ClientUuid()));
  const int sent = s->Send(request.data(), request.size());
  if (sent < 0 || static_cast<size_t>(sent) < request.size() || !run_->alive()) return;

  std::string answer;
  std::vector<char> buffer(4096);
  const uint64_t deadline = os::TickCount64() + config.metadata_total_ms;
  for (;;) {
    const uint64_t now = os::TickCount64();
    if (now >= deadline) return;
    s->SetRecvTimeoutMs(static_cast<uint32_t>(std::min<uint64_t>(config.metadata_timeout_ms, deadline - now)));
    std::fill(buffer.begin(), buffer.end(), '\0');
    const int n = s->Recv(buffer.data(), buffer.size() - 1);
    if (!run_->alive() || n < 0) return;
    if (n == 0) break;
    if (answer.size() + static_cast<size_t>(n) > kMaxMetadataAnswer) return;
    answer.append(buffer.data(), static_cast<size_t>(n));
  }
  if (!answer.empty()) run_->HandleDeviceMetadata(answer, device);
}

}  // namespace zr
