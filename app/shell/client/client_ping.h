// The client's ping tool: the host typed into cli_dlg_ping is resolved and
// pinged five times, one second apart, through the system's ICMP echo
// service; a console-like transcript goes to cli_txt_icmp_output. A line
// ends with " -not intercepted" when the running session sent nothing to the
// server while the step ran (the step did not go through the tunnel).
//
// One IcmpThread per dialog answer, self-deleting; nothing waits for it and
// several may run at once. It only posts page calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/thread.h"

namespace zr {

inline constexpr int kPingCount = 5;
inline constexpr char kPingData[] = "12345678901234567890123456789012";

// The 40-byte echo request: type 8, code 0, checksum, the identifier
// little-endian, sequence 0, the 32 data bytes.
std::vector<uint8_t> BuildEchoRequest(uint16_t identifier);

// What the tool uses of the system; the default resolves, pings and reads
// the session's byte counter for real (tests replace it).
struct PingTools {
  // The address (network order) or 0 with the resolver's error.
  std::function<uint32_t(const std::string&, int*)> resolve;
  std::function<bool(uint32_t, const std::vector<uint8_t>&)> ping;
  std::function<uint64_t()> bytes_up;
};
PingTools DefaultPingTools();

class IcmpThread : public CThread {
 public:
  explicit IcmpThread(std::string host, PingTools tools = DefaultPingTools())
      : host_(std::move(host)), tools_(std::move(tools)) {}

 protected:
  void Run() override;

 private:
  std::string host_;
  const PingTools tools_;
};

}  // namespace zr
