// Windows backend of the socket handle: the socket kinds Windows lacks.
#include <gtest/gtest.h>

#include "zr/os/socket.h"

namespace zr::os {
namespace {

TEST(SocketWindows, IcmpDatagramSocketsAreNotAvailable) {
  EXPECT_FALSE(Socket::Open(SocketKind::kIcmp));
  EXPECT_EQ(LastSocketError(), kWsaEprotonosupport);
}

TEST(SocketWindows, WsaErrorFromErrnoIsTheIdentity) {
  EXPECT_EQ(WsaErrorFromErrno(kWsaEconnrefused), kWsaEconnrefused);
}

}  // namespace
}  // namespace zr::os
