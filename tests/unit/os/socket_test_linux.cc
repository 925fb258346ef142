// Linux backend of the socket handle: the errno -> Winsock table, close-on-exec
// descriptors, the descriptor's life seen from the kernel's side, and the two
// ICMP socket kinds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zr/os/socket.h"

namespace zr::os {
namespace {

// Only EBADF means that the descriptor is closed; any other failure still counts as open.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
bool CloseOnExec(intptr_t fd) { return (fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0; }

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

TEST(SocketErrno, MapsToWinsockNumbers) {
  struct Case {
    int err;
    int wsa;
  };
  // The expected values are written as plain numbers so that a wrong kWsa constant cannot hide a
  // wrong mapping. Several errno values share one result: EPIPE has no Winsock counterpart and
  // reads as a reset (10054). The last two rows check the fallback, where an errno without an
  // entry, and even 0, gives 10022, the same as EINVAL.
  const Case cases[] = {
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EPERM, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {ENFILE, 10024},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},
      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044},
      {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ENETRESET, 10052},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETOOMANYREFS, 10059},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {EDQUOT, 10069},
      {ESTALE, 10070},
      {EREMOTE, 10071},
      {EIO, 10022},
      {0, 10022},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WsaErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
  }
}

TEST(SocketLinux, DescriptorsAreCloseOnExecAndCloseWithTheLastHolder) {
  SocketPtr l = Socket::Open(SocketKind::kTcp);
  ASSERT_TRUE(l);
  EXPECT_TRUE(CloseOnExec(l->native()));
  ASSERT_EQ(l->Bind({Loopback(), 0}), 0);
  ASSERT_EQ(l->Listen(4), 0);
  Ipv4Endpoint ep;
  ASSERT_EQ(l->GetLocal(&ep), 0);
  SocketPtr c = Socket::Open(SocketKind::kTcp);
  ASSERT_EQ(c->Connect(ep), 0);
  SocketPtr s = l->Accept();
  ASSERT_TRUE(s);
  EXPECT_TRUE(CloseOnExec(s->native()));

  // The number is saved before s is moved away, so the kernel can be asked about it after the
  // handles are gone. Cancel drops the field's share and second.reset() the last one; no
  // descriptor is opened in between that could reuse the number.
  const int fd = static_cast<int>(s->native());
  SocketPtr second = s;
  SocketField field(std::move(s));
  ASSERT_TRUE(field.Cancel());
  EXPECT_TRUE(FdOpen(fd)) << "closed while a holder remains";
  second.reset();
  EXPECT_FALSE(FdOpen(fd)) << "still open after the last holder let go";
}

TEST(SocketLinux, AdoptTakesARawDescriptor) {
  // Created without SOCK_CLOEXEC, so the flag found below must have been set by Adopt.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  SocketPtr s = Socket::Adopt(fd);
  ASSERT_TRUE(s);
  EXPECT_TRUE(CloseOnExec(fd));
  EXPECT_EQ(s->Bind({Loopback(), 0}), 0);
  // Adopt took over ownership, so dropping the only handle closes the raw descriptor.
  s.reset();
  EXPECT_FALSE(FdOpen(fd));

  // Not a socket: refused, and left open for its owner.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A pipe end is a valid descriptor but not a socket. As a refused Adopt takes no ownership, the
  // test must close both ends itself.
  EXPECT_FALSE(Socket::Adopt(pipefd[0]));
  EXPECT_EQ(LastSocketError(), kWsaEnotsock);
  EXPECT_TRUE(FdOpen(pipefd[0]));
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_FALSE(Socket::Adopt(-1));
}

TEST(SocketLinux, IcmpKindsOpenOrAreRefusedForPrivilege) {
  // Whether these sockets may be opened depends on the system's ping group range and on the
  // process's privileges, so success and refusal both pass.
  for (SocketKind kind : {SocketKind::kIcmp, SocketKind::kRawIcmp}) {
    SocketPtr s = Socket::Open(kind);
    if (s) {
      int type = 0;
      socklen_t len = sizeof(type);
      // Asks the kernel for the real type: kIcmp must be a datagram socket and kRawIcmp a raw one.
      ASSERT_EQ(getsockopt(static_cast<int>(s->native()), SOL_SOCKET, SO_TYPE, &type, &len), 0);
      EXPECT_EQ(type, kind == SocketKind::kIcmp ? SOCK_DGRAM : SOCK_RAW);
    } else {
      // The kernel may refuse with EACCES or EPERM; both map to 10013, so one check covers them.
      EXPECT_EQ(LastSocketError(), kWsaEacces);
    }
  }
}

}  // namespace
}  // namespace zr::os
