// The Linux echo channel against the kernel's own echo responder on
// loopback: requests in flight together come back by their sequence
// numbers with their data, and nothing waits once they are taken.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "zr/os/icmp.h"
#include "zr/os/socket.h"

namespace zr::os {
namespace {

TEST(IcmpEchoChannel, LoopbackRepliesComeBackBySequence) {
  auto channel = IcmpEchoChannel::Open();
  if (!channel) GTEST_SKIP() << "no ICMP socket for this user (ping_group_range, no privilege)";
  uint32_t loopback = 0;
  ASSERT_TRUE(ParseIpv4Address("127.0.0.1", &loopback));
  const std::map<uint16_t, std::vector<uint8_t>> sent = {
      {7, {'s', 'e', 'v', 'e', 'n'}}, {8, {}}, {65535, std::vector<uint8_t>(128, 0xa5)}};
  for (const auto& [sequence, data] : sent) ASSERT_TRUE(channel->Send(loopback, sequence, data.data(), data.size()));
  std::map<uint16_t, std::vector<uint8_t>> got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  IcmpEchoReply reply;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < give_up) {
    channel->WaitReadable(100);
    while (channel->TakeReply(&reply)) {
      EXPECT_EQ(reply.address, loopback);
      EXPECT_TRUE(got.emplace(reply.sequence, reply.data).second) << "twice: " << reply.sequence;
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(channel->TakeReply(&reply));
  EXPECT_TRUE(IcmpEcho(loopback, "ping", 4, 3000));  // the one-call service beside a channel
}

}  // namespace
}  // namespace zr::os
