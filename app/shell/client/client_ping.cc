// The client's ping tool (see client_ping.h).
#include "shell/client/client_ping.h"

#include <cstring>

#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/send_queue.h"
#include "engine/core/text.h"
#include "engine/gateway/gateway.h"
#include "shell/client/client_state.h"
#include "shell/page/page_calls.h"
#include "zr/os/clock.h"
#include "zr/os/socket.h"

namespace zr {

// Builds an ICMP echo request and runs the ping transcript on a thread of its own. The thread
// takes a dotted address as it is or resolves the name first, then sends kPingCount requests and
// posts a line for each result. System work goes through the PingTools functions, so the flow does
// not depend on the real network. Around the lookup and each ping it reads the session's sent-byte
// counter, and an unchanged count marks the line as not intercepted.
std::vector<uint8_t> BuildEchoRequest(uint16_t identifier) {
  std::vector<uint8_t> m(8 + 32, 0);
  m[0] = 8;
  m[4] = static_cast<uint8_t>(identifier & 0xFF);
  m[5] = static_cast<uint8_t>(identifier >> 8);
  std::memcpy(m.data() + 8, kPingData, 32);
  // The checksum field must still be zero here, because the sum covers the whole message including
  // bytes 2 and 3.
  const uint16_t sum = InternetChecksum(m.data(), m.size());
  std::memcpy(m.data() + 2, &sum, 2);
  return m;
}

PingTools DefaultPingTools() {
  PingTools t;
  t.resolve = [](const std::string& name, int* error) { return ResolveHost(name, error); };
  t.ping = [](uint32_t address, const std::vector<uint8_t>& request) {
    PacketBuffer message;
    // The buffer points into the request's own storage, so the request has to outlive the PingHost
    // call.
    message.data = const_cast<uint8_t*>(request.data());
    message.length = static_cast<int32_t>(request.size());
    return PingHost(address, message);
  };
  t.bytes_up = [] { return GetClientPlatform()->SessionBytesUp(); };
  return t;
}

void IcmpThread::Run() {
  std::string host = host_;
  Trim(host);
  uint32_t address = 0;
  if (IsIpv4Text(host)) {
    os::ParseIpv4Address(host, &address);
    PageSetText("cli_txt_icmp_output", "IP address detected\n");
  } else {
    PageAppendPingOutput(FormatString("Looking up IP address for %s...\n", host.c_str()));
    const uint64_t before = tools_.bytes_up();
    int error = 0;
    address = tools_.resolve(host, &error);
    std::string line;
    if (address != 0) {
      line = "Found " + IpToString(address);
    } else {
      line = error == os::kWsaHostNotFound ? "Host name not found" : "Failed to resolve hostname.";
    }
    // Without a session the counter reads 0 both times, so the mark is added then too.
    if (tools_.bytes_up() == before) line += " -not intercepted";
    PageAppendPingOutput(line + "\n");
  }
  if (address != 0) {
    PageAppendPingOutput(FormatString("Pinging %s with 32 bytes of data:\n", IpToString(address).c_str()));
    for (int i = 0; i < kPingCount; ++i) {
      const uint64_t start = os::TickCount64();
      const std::vector<uint8_t> request = BuildEchoRequest(static_cast<uint16_t>(RandomDigits(4)));
      const uint64_t before = tools_.bytes_up();
      std::string line;
      if (tools_.ping(address, request)) {
        line = FormatString("Reply from %s time=%dms", IpToString(address).c_str(),
                            static_cast<int>(os::TickCount64() - start));
      } else {
        line = "Request timed out.";
      }
      if (tools_.bytes_up() == before) line += " -not intercepted";
      PageAppendPingOutput(line + "\n");
      if (i + 1 < kPingCount) {
        const uint64_t spent = os::TickCount64() - start;
        // Pings start about a second apart: a reply after 30 ms leaves a 970 ms sleep, while a
        // ping that took 1000 ms or more is followed at once. The test also keeps the unsigned
        // subtraction from wrapping.
        if (spent < 1000) os::SleepMs(static_cast<uint32_t>(1000 - spent));
      }
    }
  }
  PageAppendPingOutput("Ping done.\n");
}

}  // namespace zr
