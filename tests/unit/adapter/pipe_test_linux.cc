// NotifyServicePipe against a Unix socket listener made here; with no
// listener (or a path that cannot exist) every failure is silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/adapter/adapter_link.h"
#include "zr/os/service_pipe.h"

namespace zr::test {
namespace {

// Sends values through the service pipe and reads them back from a listening socket in the same
// thread. ZORVANE_SERVICE_PIPE names the socket path and must be set before the first send. The
// steps go from no listener, to a bound one, to a path that cannot exist.
TEST(ServicePipeTest, WritesFourLittleEndianBytes) {
  char tmpl[] = "/tmp/zr-pipe.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/zrservice";
  setenv("ZORVANE_SERVICE_PIPE", path.c_str(), 1);
  NotifyServicePipe(10);  // nobody listens: ignored
  EXPECT_FALSE(os::WriteServicePipe("x", 1));

  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  // Just the low byte is carried: 0x1FF arrives as FF 00 00 00.
  for (uint32_t v : {10u, 0u, 0x1FFu}) {
    NotifyServicePipe(v);
    int c = accept(s, nullptr, nullptr);
    ASSERT_GE(c, 0);
    uint8_t b[8] = {};
    // MSG_WAITALL asks for 8 bytes, so a return of 4 means the sender wrote four and closed.
    ssize_t n = recv(c, b, sizeof b, MSG_WAITALL);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(b[0], static_cast<uint8_t>(v));
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    close(c);
  }
  close(s);
  std::filesystem::remove_all(dir);
  // The long name also exceeds sun_path, which holds 108 bytes on Linux.
  setenv("ZORVANE_SERVICE_PIPE", (dir + "/none/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_FALSE(os::WriteServicePipe("x", 1));
  unsetenv("ZORVANE_SERVICE_PIPE");
}

}  // namespace
}  // namespace zr::test
