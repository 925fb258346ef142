// Serves the control device \\.\ZRETH of the user-mode layer on a Unix
// socket (the Linux stand-in for opening the device from user mode).
//
// Start() prepares the socket's directory (0700, ours alone: only its owner
// and root reach the device, as only administrators open it on Windows),
// binds a SOCK_SEQPACKET socket there and starts the accept thread. Each
// client whose peer uid is 0 or ours gets a handle (IRP_MJ_CREATE, its status
// sent as the first message) and a thread that turns its requests into
// buffered device-control IRPs and its cancel messages into IoCancelIrp, in
// the order they came. A client that hands over a block of shared memory
// (zr/os/adapter_ring.h) puts its requests in the block's request ring and
// gets its completions in the completion ring, from whichever thread
// completes the IRP; one without speaks the messages of
// zr/os/adapter_device.h alone (every message that waits taken with one
// call, the completions of a batch sent together once it is served).
// A connection that ends closes its handle (cleanup, then close once no IRP
// is outstanding). Stop() ends every connection and joins.
// SetPassEnd() names what a serving thread runs each time it has served all
// it found (the ring ran dry, or a batch of messages is done): the driver
// host's TAP writer writes what the pass indicated from there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zr::ndis {

struct Connection;

class DeviceServer {
 public:
  DeviceServer() = default;
  ~DeviceServer() { Stop(); }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Before Start.
  void SetPassEnd(std::function<void()> hook) { pass_end_ = std::move(hook); }
  bool Start(const std::string& socket_path, std::string* error);
  void Stop();
  // True on a thread that serves a connection (it runs the pass-end hook
  // after whatever it dispatches).
  static bool OnServingThread();

 private:
  void AcceptLoop();

  std::function<void()> pass_end_;
  std::string path_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread accept_;
  std::mutex m_;
  std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> conns_;
};

}  // namespace zr::ndis
