// The discovery run and its threads (see discovery.h for the whole).
//
// Wsd is the run: it lives in the CurrentDiscoveryRun slot, runs the
// WS-Discovery finder on its own thread and owns every socket of the run
// (the two finders' and each metadata request's, as SocketFields). mDns and
// every WsdHttpGet hold a reference to it. "Alive" means the slot still
// holds this run and the run was not cancelled; every thread checks it after
// each blocking call and ends without a report once it is false.
//
// Workers: the run counts its threads (both finders are counted before
// either starts, so one that ends at once cannot end the run under the
// other); when the last one ends, the run clears the slot if the slot still
// holds it. A process-wide count of all discovery threads lets the
// shut-down wait for them, bounded.
//
// Cancel() marks the run cancelled, cancels every registered socket (a
// blocked receive, connect or send returns at once) and wakes a finder
// pausing between receives. Metadata requests are capped per run
// (kMaxMetadataRequests), as are Resolves (kMaxResolves).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/slot.h"
#include "engine/core/thread.h"
#include "shell/discovery/discovery.h"
#include "zr/os/socket.h"

namespace zr {

inline constexpr int kMaxMetadataRequests = 32;
inline constexpr int kMaxResolves = 32;
// Largest metadata answer kept; a longer one is dropped whole.
inline constexpr size_t kMaxMetadataAnswer = 64 * 1024;
inline constexpr uint8_t kMdnsMulticastTtl = 5;
inline constexpr size_t kMdnsBufferSize = 2048;
inline constexpr size_t kWsdBufferSize = 10240;

class Wsd : public CThread, public std::enable_shared_from_this<Wsd> {
 public:
  Wsd(const DiscoveryConfig& config, uint64_t generation, uint32_t bind_address);

  const DiscoveryConfig& config() const { return config_; }
  uint64_t generation() const { return generation_; }
  uint32_t bind_address() const { return bind_address_; }

  bool alive() const;
  void Cancel();
  // Waits ms or until the run is cancelled; false when cancelled.
  bool Pause(uint64_t ms);

  // Every socket of the run is held here, so Cancel reaches it. Register
  // cancels the socket at once (and returns false) on a cancelled run.
  bool RegisterSocket(const std::shared_ptr<os::SocketField>& field);
  void ForgetSocket(const std::shared_ptr<os::SocketField>& field);

  // Thread accounting (see above).
  void WorkerStarted();
  void WorkerEnded();

  // The list to the page (when alive), and "done".
  void ReportDevices();
  void ReportDone();

  // A binding as the run asks for (tunnel address and a random port, with
  // IP_MULTICAST_IF naming it); false when none is wanted.
  bool BindToTunnel(os::Socket& socket);

  // A WS-Discovery answer (on the Wsd thread), and a metadata answer (on
  // its request's thread).
  void HandleProbeMatches(std::string_view text, uint32_t sender, uint16_t sender_port);
  void HandleDeviceMetadata(std::string_view answer, uint32_t device);
  const std::string& message_id() const { return message_id_; }
  void set_message_id(std::string id) { message_id_ = std::move(id); }

 protected:
  void Run() override;

 private:
  bool SendProbe(const std::string& probe);
  void SendResolve(const std::string& endpoint, uint32_t sender);
  void StartMetadataRequest(const std::string& xaddrs, const std::string& endpoint, uint32_t sender);

  const DiscoveryConfig config_;
  const uint64_t generation_;
  const uint32_t bind_address_;

  std::shared_ptr<os::SocketField> socket_ = std::make_shared<os::SocketField>();
  // Touched by the Wsd thread only:
  std::string message_id_;
  std::vector<std::string> resolve_ids_;
  std::set<uint32_t> resolved_;
  int metadata_started_ = 0;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  int workers_ = 0;
  std::vector<std::shared_ptr<os::SocketField>> sockets_;
};

// The current run.
Slot<Wsd>& CurrentDiscoveryRun();

// The mDNS finder.
class mDns : public CThread {
 public:
  explicit mDns(std::shared_ptr<Wsd> run) : run_(std::move(run)) {}

 protected:
  void Run() override;

 private:
  void HandleHost(const std::string& name, uint32_t sender);
  std::shared_ptr<Wsd> run_;
};

// One device's metadata request.
class WsdHttpGet : public CThread {
 public:
  WsdHttpGet(std::shared_ptr<Wsd> run, std::string xaddrs, std::string endpoint, uint32_t sender)
      : run_(std::move(run)), xaddrs_(std::move(xaddrs)), endpoint_(std::move(endpoint)), sender_(sender) {}

 protected:
  void Run() override;

 private:
  std::shared_ptr<Wsd> run_;
  const std::string xaddrs_;
  const std::string endpoint_;
  const uint32_t sender_;
};

// The UUID sent as the sender of every metadata request (made once).
const std::string& ClientUuid();

// Process-wide count of discovery threads: Enter when one is made, Leave at
// its end; WaitIdle waits until none is left (bounded).
void DiscoveryThreadEnter();
void DiscoveryThreadLeave();
bool DiscoveryWaitIdle(uint32_t wait_ms);

// Sends one report to the installed sink (the page by default).
void SendDiscoveryReport(const std::string& text);

// The mDNS query counter, incremented before each query.
uint16_t NextMdnsQueryId();

}  // namespace zr
