#ifndef VORN_SOCKET_SOCKET_CHANNEL_H
#define VORN_SOCKET_SOCKET_CHANNEL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../channel.h"
#include "frame.h"
#include "hello.h"
#include "transport_settings.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// The client end's transport over a Unix stream socket.
//
// Call runs entirely on the calling thread: it writes the request (one
// sendmsg) and reads its own reply, holding the connection's call lock, so
// callers on one connection take turns and nothing is handed to another
// thread. Every request carries a fresh sequence number; a reply with an older
// one belongs to a call that timed out and is skipped.
//
// A call answers empty when the server answered with an error frame (the
// connection goes on), when the timeout passes (the connection goes on if the
// timeout fell between frames, else it is lost), and when the connection is
// lost: peer gone, a broken frame, a reply out of order. Once lost, every call
// answers empty at once.
//
// Close (the client end went away) shuts the socket down, which wakes a call
// in flight and tells the server end to drop this connection's stubs; the
// descriptor itself is closed by the destructor, when no call can be using it.
class SocketChannel final : public Channel {
 public:
  // Connects to `path` and exchanges the hello. With `server_uid`, the peer
  // that accepted must run as that uid (SO_PEERCRED), checked before anything
  // is sent. Throws std::runtime_error saying what failed (no socket, nobody
  // listening, another uid answering, refused, bad hello).
  static std::shared_ptr<SocketChannel> Connect(const std::string& path, const ClientHello& hello,
                                                const TransportSettings& settings,
                                                ServerHello* answer,
                                                std::optional<uid_t> server_uid = std::nullopt);

  ~SocketChannel() override;
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request) override;
  void Close() override;

 private:
  SocketChannel(UniqueFd fd, std::string path, const TransportSettings& settings);
  // Caller holds call_mutex_.
  std::shared_ptr<ByteStream> LoseLocked(IoStatus status, const std::string& error);

  const UniqueFd fd_;
  const std::string path_;  // for log lines
  const uint32_t max_frame_bytes_;
  const std::chrono::milliseconds call_timeout_;
  std::atomic<bool> closed_{false};

  std::mutex call_mutex_;
  FrameReader reader_;          // guarded by call_mutex_
  uint32_t last_sequence_ = 0;  // guarded by call_mutex_; 0 is the hello's
  bool lost_ = false;           // guarded by call_mutex_
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SOCKET_CHANNEL_H
