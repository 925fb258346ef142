// The test driver's Internet mode and its file transfer (zr_testpeer only; not
// part of the product).
//
// Internet mode: before the session starts, the driver asks the cloud service
// for this side's session values through the cloud request client
// (server_wait for a server, client_connect for a client) and an answer
// handler stores them where the WAN links read them: the client's in the
// session preferences (session key, link server address, connection id,
// address servers, limits), the server's session key and link server address
// in memory for WanServerEnv, its address servers in the session preferences.
// The pairing pages do this in the product; the driver only needs the values.
// The handler runs on the request's own thread and hands over under a mutex
// and a condition variable; the driver's main thread waits for it.
//
// File transfer: "sendfile PATH" sends a file as data records, each a chunk
// "ZRF1" + up to kChunk bytes, then "ZRF0" + the byte count (8 bytes, little
// endian); the receiver's sink writes the chunks to the file named by
// "recvfile PATH" (or only counts them) and prints
// "file_done: BYTES MS" (MS from the first chunk to the end mark) and
// "file_bad: ..." when the count differs. Packets without the mark are the
// caller's. The sink runs on the session's receive thread; commands on the
// main thread: one mutex guards it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/text.h"
#include "engine/crypto/md5.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "engine/wan/wan_links.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_client.h"
#include "shell/cloud/cloud_requests.h"
#include "zr/os/clock.h"
#include "zr/os/socket.h"

namespace zr {
namespace testpeer {

// Ports and bind address of the cloud side for tests (0/"": the service's).
struct WanOptions {
  int link_port = 0;
  int address_port = 0;
  std::string bind;
  // The server asks its clients for the connection password (server_wait flags).
  bool server_password = false;
};

class DriverCloudContext : public ICloudContext {
 public:
  explicit DriverCloudContext(int mode) : mode_(mode) {}
  int AppMode() override { return mode_; }
  std::string DebugCode() override { return GetPrefString(keys::pref_debug_code); }
  std::string OsName() override { return "Windows"; }
  int32_t OsCode() override { return 0; }

 private:
  const int mode_;
};

// Stores one side's session values from the server_wait / client_connect answer.
class SessionValuesHandler : public ICloudAnswerHandler {
 public:
  explicit SessionValuesHandler(bool server) : server_(server) {}

  void OnCloudAnswer(const std::string& name, const std::string& body) override {
    const QueryMap answer = ParseQueryString(body);
    std::string error = CloudAnswerError(answer);
    if (error.empty() && body.empty()) error = "Unreadable cloud answer";
    const std::string key = GetMapValue(answer, "sessionKey");
    const std::string link = GetMapValue(answer, "iceServerAddr");
    std::array<uint8_t, 16> raw{};
    if (error.empty() && (!DecodeCloudKey(key, &raw) || link.empty())) error = "Incomplete cloud answer to " + name;
    if (error.empty()) {
      SetPrefString(keys::session_ping1, GetMapValue(answer, "ping1"));
      SetPrefString(keys::session_ping2, GetMapValue(answer, "ping2"));
      if (!server_) {
        SetPrefString(keys::session_cli_session_key_base, key);
        SetPrefString(keys::session_cli_ice_server_address, link);
        SetPrefInt(keys::session_con_id, StringToInt(GetMapValue(answer, "conId")));
        SetPrefInt(keys::session_tafter, StringToInt(GetMapValue(answer, "tafter")));
        SetPrefInt(keys::session_tsend, StringToInt(GetMapValue(answer, "tsend")));
        SetPrefInt(keys::session_trecv, StringToInt(GetMapValue(answer, "trecv")));
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    error_ = error;
    session_key_ = error.empty() ? key : std::string();
    link_address_ = error.empty() ? link : std::string();
    done_ = true;
    cv_.notify_all();
  }

  // Waits for the answer; "" with the values, else the error text.
  std::string Wait(int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) return "No cloud answer";
    return error_;
  }
  std::string session_key() {
    std::lock_guard<std::mutex> g(lock_);
    return session_key_;
  }
  std::string link_address() {
    std::lock_guard<std::mutex> g(lock_);
    return link_address_;
  }

 private:
  const bool server_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_, session_key_, link_address_;
};

// Gets this side's session values and installs the WAN links. "" or the error.
// `print` gets the driver's event lines.
inline std::string PrepareWan(bool server, int32_t pair_id, const std::string& pair_key, const WanOptions& options,
                              const std::function<void(const char*, const std::string&)>& print) {
  WanSettings settings = GetWanSettings();
  if (options.link_port > 0) settings.cloud_link_port = uint16_t(options.link_port);
  if (options.address_port > 0) settings.address_server_port = uint16_t(options.address_port);
  if (!options.bind.empty() && !os::ParseIpv4Address(options.bind, &settings.bind_address)) return "Bad bind address";
  SetWanSettings(settings);

  SetCloudContext(std::make_shared<DriverCloudContext>(server ? kAppModeServer : kAppModeClient));
  auto handler = std::make_shared<SessionValuesHandler>(server);
  if (server) {
    SetServerCloudHandler(handler);
    SendCloudRequest("server_wait", ServerWaitParams(NextPrefSequence(keys::pref_svr_url_seq), std::to_string(pair_id),
                                                     ShortHashId(pair_key), options.server_password));
  } else {
    SetPrefInt(keys::pref_cli_selected_pair_id, pair_id);
    SetClientCloudHandler(handler);
    SendCloudRequest("client_connect",
                     ClientConnectParams(NextPrefSequence(keys::pref_cli_url_seq), pair_id, pair_key));
  }
  const std::string error = handler->Wait(20000);
  if (server) {
    SetServerCloudHandler(nullptr);
  } else {
    SetClientCloudHandler(nullptr);
  }
  if (!error.empty()) return error;
  print("cloud", server ? "server_wait" : "client_connect");

  WanServerEnv env;
  const std::string key = handler->session_key();
  const std::string link = handler->link_address();
  env.session_key_b64 = [key] { return key; };
  env.link_address = [link] { return link; };
  env.start_restarter = [print] { print("restarter", ""); };
  env.activate_text = [print](const std::string& t) { print("activate", t); };
  InstallWanLinks(env);
  return "";
}

// Prints which path the current WAN link took ("udt" or "relay").
template <typename Link>
std::string WanPathOf(Link* link) {
  if (!link) return "none";
  return link->relayed() ? "relay" : (link->udt() != 0 ? "udt" : "none");
}

// The current WAN link's UDT counters (for the bench): "period_us P cwnd C
// flow F sent S lost L retransmitted R", or "none" without a UDT socket.
template <typename Link>
std::string UdtStatsOf(Link* link) {
  UdtPerf p;
  if (!link || link->relayed() || link->udt() == 0 || !UdtPerfmon(link->udt(), &p)) return "none";
  return FormatString("period_us %.2f cwnd %d flow %d sent %lld lost %lld retransmitted %lld", p.send_period_us,
                      p.congestion_window, p.flow_window, static_cast<long long>(p.packets_sent),
                      static_cast<long long>(p.packets_lost), static_cast<long long>(p.packets_retransmitted));
}

// --- file transfer ---------------------------------------------------------

inline constexpr size_t kChunk = 1400;
inline constexpr char kChunkMark[4] = {'Z', 'R', 'F', '1'};
inline constexpr char kEndMark[4] = {'Z', 'R', 'F', '0'};

class FileSink {
 public:
  explicit FileSink(std::function<void(const char*, const std::string&)> print) : print_(std::move(print)) {}
  ~FileSink() {
    if (out_) std::fclose(out_);
  }

  bool Open(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    if (out_) std::fclose(out_);
    out_ = std::fopen(path.c_str(), "wb");
    bytes_ = 0;
    started_ = 0;
    return out_ != nullptr;
  }

  // True when the packet belonged to a transfer.
  bool Take(const uint8_t* p, size_t n) {
    if (n < 4) return false;
    if (std::memcmp(p, kChunkMark, 4) == 0) {
      std::lock_guard<std::mutex> g(lock_);
      if (started_ == 0) started_ = os::TickCount64();
      bytes_ += n - 4;
      if (out_ && std::fwrite(p + 4, 1, n - 4, out_) != n - 4) failed_ = true;
      return true;
    }
    if (std::memcmp(p, kEndMark, 4) != 0 || n != 12) return false;
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i) total |= uint64_t(p[4 + i]) << (8 * i);
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t ms = started_ ? os::TickCount64() - started_ : 0;
    if (out_) {
      if (std::fclose(out_) != 0) failed_ = true;
      out_ = nullptr;
    }
    if (total != bytes_ || failed_) {
      print_("file_bad", std::to_string(bytes_) + " of " + std::to_string(total));
    } else {
      print_("file_done", std::to_string(bytes_) + " " + std::to_string(ms));
    }
    bytes_ = 0;
    started_ = 0;
    failed_ = false;
    return true;
  }

 private:
  const std::function<void(const char*, const std::string&)> print_;
  std::mutex lock_;
  std::FILE* out_ = nullptr;
  uint64_t bytes_ = 0;
  uint64_t started_ = 0;
  bool failed_ = false;
};

// Sends the file through `send` (one data packet a call; false: not sent).
// Returns the bytes sent, or -1.
inline int64_t SendFile(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& send) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return -1;
  std::vector<uint8_t> packet(4 + kChunk);
  std::memcpy(packet.data(), kChunkMark, 4);
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const size_t got = std::fread(packet.data() + 4, 1, kChunk, in);
    if (got == 0) break;
    if (!send(packet.data(), 4 + got)) {
      ok = false;
      break;
    }
    total += got;
  }
  std::fclose(in);
  if (!ok) return -1;
  uint8_t end[12];
  std::memcpy(end, kEndMark, 4);
  for (int i = 0; i < 8; ++i) end[4 + i] = uint8_t(total >> (8 * i));
  if (!send(end, sizeof end)) return -1;
  return int64_t(total);
}

}  // namespace testpeer
}  // namespace zr
