#ifndef ZEB_BENCH_RAW_PINGPONG_H
#define ZEB_BENCH_RAW_PINGPONG_H

// The physical baseline of a cross-process call: length-prefixed frames over a
// blocking Unix stream socket, one server thread per connection, no encoding.
//
// Frame: the payload length as 4 bytes little-endian, then the payload. The
// first 4 payload bytes of a request (little-endian) are the payload length of
// the reply the client wants back; the rest of both payloads is filler. So a
// request and its reply carry exactly the content byte counts of the call they
// stand beside, plus 4 bytes of framing each.
//
// Both ends read into a buffer as much as the socket holds, so a frame that
// arrives whole costs one read; a frame leaves with one write. That is the
// floor a message transport can reach: one write and one read per direction.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeb_bench {

constexpr size_t kRawLengthBytes = 4;
// The largest payload either end accepts; a bigger announced length is a bad
// peer and closes the connection (the same limit as the runtime's frames).
constexpr uint32_t kRawMaxPayloadBytes = 4u << 20;

// Reads whole frames from a blocking socket. Keeps the bytes it has read
// beyond the current frame for the next one.
class FrameReader {
 public:
  FrameReader();
  // Reads the next frame. Returns false at a clean end of stream (no partial
  // frame pending). Throws std::runtime_error for a broken connection, a frame
  // cut short or a length beyond kRawMaxPayloadBytes. The payload stays valid
  // until the next call.
  bool Next(int fd, const uint8_t** payload, size_t* length);

 private:
  // Makes at least n unconsumed bytes available; false at end of stream with
  // none pending.
  bool Fill(int fd, size_t n);
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
};

// Writes all of [data, data + n) to a blocking socket; throws on failure.
void WriteAll(int fd, const uint8_t* data, size_t n);

// Serves ping-pong on `path` until stopped. Threads: one accepts, one per
// connection answers. A peer that breaks the framing is closed, with one line
// on stderr; the others go on.
class RawPingPongServer {
 public:
  // Binds and listens (a stale socket file at `path` is replaced); throws
  // std::system_error.
  explicit RawPingPongServer(std::string path);
  ~RawPingPongServer();
  RawPingPongServer(const RawPingPongServer&) = delete;
  RawPingPongServer& operator=(const RawPingPongServer&) = delete;

  // Closes the listener and every connection, then waits for all threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  const std::string path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_
  std::condition_variable all_closed_;  // signalled when connections_ empties
  // Open connections, one detached thread each; a thread removes its own
  // entry as its last act under the lock.
  std::vector<int> connections_;
};

// The client end: one connection, used by one thread at a time.
class RawPingPongClient {
 public:
  // Connects; throws std::system_error naming the path.
  explicit RawPingPongClient(const std::string& path);
  ~RawPingPongClient();
  RawPingPongClient(const RawPingPongClient&) = delete;
  RawPingPongClient& operator=(const RawPingPongClient&) = delete;

  // One round trip: a request of `request_bytes` payload bytes (at least 4)
  // asking for a reply of `reply_bytes`. Returns the reply's payload length;
  // throws std::runtime_error when the server is gone.
  size_t Call(size_t request_bytes, size_t reply_bytes);

 private:
  int fd_ = -1;
  std::vector<uint8_t> request_;
  FrameReader reader_;
};

}  // namespace zeb_bench

#endif  // ZEB_BENCH_RAW_PINGPONG_H
