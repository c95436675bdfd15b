#ifndef ZEB_TESTS_SUPPORT_SOCKET_PAIR_H
#define ZEB_TESTS_SUPPORT_SOCKET_PAIR_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bytes.h"

namespace zeb_test {

// Both ends of a stream socketpair, closed on destruction; fd[1] is the end a
// test writes to, fd[0] the end the code under test reads.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void CloseWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  int fd[2] = {-1, -1};
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_SOCKET_PAIR_H
