#ifndef VORN_SOCKET_CONNECTION_H
#define VORN_SOCKET_CONNECTION_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission.h"
#include "event_loop.h"
#include "frame.h"
#include "hello.h"
#include "inbound_frame.h"
#include "log.h"
#include "transport_settings.h"
#include "unique_fd.h"
#include "vorn/byte_stream.h"
#include "vorn/caller.h"
#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {
class ParkedCall;
}  // namespace brel::shelf::vorn

namespace brel::shelf::vorn::uds {

class SocketParkedCall;
class SocketServedCall;
class ShmServerPath;

// What the connections of one server share. Owned by the server; every
// connection holds it.
struct ServerContext {
  std::string component;
  TransportSettings settings;
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<Admission> admission;
  // Forgets a closed connection (the server's table). Must not throw.
  std::function<void(uint64_t id)> forget;
  // Lines a peer can provoke at will, each kind limited on its own.
  RateLimitedLog hello_log;    // closed in its hello
  RateLimitedLog closed_log;   // closed while serving
  RateLimitedLog evicted_log;  // dropped from a full list of pending hellos
  RateLimitedLog reply_log;    // replies that could not be sent
};

// One accepted peer of a socket server: reads its hello and then its requests
// as bytes arrive, serves each request on the thread that read it, and writes
// the answers.
//
// Threads: any pool thread may be woken for a connection; Run makes sure only
// one of them works on it at a time (the others leave the work to it and go
// back to the loop), so one connection's calls never overlap and run in the
// order they came, while different connections run on different threads.
// Deferred replies (SocketParkedCall) are written from whatever thread answers
// them; the output lock keeps frames whole.
//
// Output: a reply goes out with one nonblocking sendmsg; what the socket does
// not take waits here, the loop watches for room, and no further request of
// that peer is read until it has all gone. A peer that does not take its
// answers within the call timeout is closed, as is one whose frame does not
// arrive whole within it, or whose hello does not within the hello timeout.
//
// Disconnect: Close (the peer is gone or broke the protocol, a deadline
// passed, the server stops) takes the connection out of the loop, closes its
// socket, closes its server end (which drops its stubs), gives its admission
// slot back and tells its parked calls that their client is gone.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // Work a thread may be asked to do on a connection.
  enum Work : uint32_t {
    kReadable = 1u << 0,  // the socket is readable or hung up
    kWritable = 1u << 1,  // the socket has room for waiting output
    kDeadline = 1u << 2,  // one of its deadlines may have passed
    kEvict = 1u << 3,     // dropped from the pending hellos if still there
    kStop = 1u << 4,      // the server stops
    kExtra = 1u << 5,     // the extra descriptor is ready
    kHangUp = 1u << 6,    // the peer hung up (with kReadable): read to the end
  };

  // Tokens: connection ids start here and go up by one; a connection's socket
  // is registered as 2 x id, its extra descriptor as 2 x id + 1.
  static constexpr uint64_t kFirstId = EventLoop::kFirstHandlerToken;
  static uint64_t SocketToken(uint64_t id) { return id * 2; }
  static uint64_t ExtraToken(uint64_t id) { return id * 2 + 1; }
  static uint64_t IdOfToken(uint64_t token) { return token / 2; }

  // `caller`: the peer, admitted already (its uid holds a slot until Close).
  Connection(std::shared_ptr<ServerContext> context, uint64_t id, UniqueFd fd,
             std::shared_ptr<const Caller> caller);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Joins the loop and starts the hello deadline. On failure the connection
  // closes itself (false).
  bool Open();

  // Does `work` now on this thread, or leaves it to the thread already working
  // on this connection, which does it before it lets go.
  void Run(uint32_t work) noexcept;

  uint64_t id() const { return id_; }
  // Shuts the socket down (a call in flight then fails to answer); the
  // connection closes when its thread next works on it. Any thread.
  void Shutdown();
  const std::shared_ptr<const Caller>& caller() const { return caller_; }

  // --- Seams for a faster path beside the socket ---------------------------
  // Only from the thread serving this connection (inside a call).
  //
  // After each answer, keep the serving thread on this connection for up to
  // `linger`, waiting for the next request (and the extra descriptor) itself
  // instead of going back to the loop: a busy client then skips a wake-up.
  void SetLinger(std::chrono::microseconds linger) { linger_ = linger; }
  // Watches `fd` (owned by the caller, who keeps it open until
  // StopWatchingExtra or the connection closes) beside the socket: whenever it
  // becomes readable, `on_ready` runs on the thread serving the connection.
  bool WatchExtraDescriptor(int fd, std::function<void()> on_ready);
  void StopWatchingExtra();

  // The linger every new connection starts with (microseconds); for tests.
  static void SetDefaultLingerForTesting(std::chrono::microseconds linger);

 private:
  friend class SocketParkedCall;
  friend class SocketServedCall;
  enum class Phase { kHello, kServing };
  struct OutFrame {
    uint8_t header[kFrameHeaderBytes];
    std::shared_ptr<ByteStream> stream;  // the payload, or
    std::string text;                    // this one (error frames)
    size_t sent = 0;                     // of header and payload together
    std::vector<UniqueFd> descriptors;   // go with the first byte (SCM_RIGHTS)
    size_t size() const;
    const uint8_t* payload() const;
  };

  void Process(uint32_t work);
  // `to_the_end`: read until the socket says EAGAIN or EOF, not only until a
  // short read (a hang-up that came with the last bytes brings no new event).
  void ReadAndServe(bool to_the_end = false);
  bool ConsumeBytes(const uint8_t* data, size_t size, size_t* used);
  // Takes `size` bytes read with MSG_PEEK off the socket.
  void Discard(uint8_t* scratch, size_t size);
  void HandleFrame();
  void AnswerHello(std::shared_ptr<ByteStream> payload);
  void Serve(uint32_t sequence, std::shared_ptr<ByteStream> request);
  // The call being served (from inside Serve only) answers later.
  std::shared_ptr<ParkedCall> Park(uint32_t sequence,
                                   const std::shared_ptr<ConnectionHandler>& end);
  void Linger();
  // The shared-memory path (shm_connection.cpp).
  void OfferSharedMemory(const ClientHello& hello, HelloAnswer* answer,
                         std::vector<UniqueFd>* descriptors);
  // `woken`: called for the wake-up socket (else from lingering).
  void ServeSharedMemory(bool woken);
  void LingerOnSharedMemory();
  void CheckDeadlines();
  void PeerHungUp();

  // Answers: any thread. False when the connection is closed already.
  // `failure` is the server end's reason when `reply` is empty.
  bool AnswerCall(uint32_t sequence, std::shared_ptr<ByteStream> reply,
                  const std::string& failure = std::string());
  // The one way a call is failed: an error frame carrying `reason`.
  // In the region where the client takes failures there and it is free,
  // else as an error frame.
  bool AnswerFailure(uint32_t sequence, std::string reason);
  bool SendFrame(FrameKind kind, uint32_t sequence, std::shared_ptr<ByteStream> stream,
                 std::string text, std::vector<UniqueFd> descriptors = {});
  bool WriteOutLocked();  // caller holds out_mutex_; false on a broken socket
  void SetWatchLocked(bool want_out);
  bool OutputPending();
  void Flush();

  void Refuse(const std::string& reason);  // in the hello: error frame, log, close
  void Drop(const std::string& reason);    // while serving: log, close
  void Close();

  const std::shared_ptr<ServerContext> context_;
  const uint64_t id_;
  const std::shared_ptr<const Caller> caller_;  // never empty
  const unsigned shard_;  // of the loop: every descriptor and deadline of ours is there
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> pending_{0};

  // The thread in Run only.
  Phase phase_ = Phase::kHello;
  bool closed_ = false;
  bool resume_reading_ = false;  // input left unread while output waited
  InboundFrame in_;
  std::vector<uint8_t> carry_;  // bytes read but not taken while output waited
  std::chrono::steady_clock::time_point hello_deadline_{};
  bool frame_deadline_set_ = false;
  std::shared_ptr<ConnectionHandler> server_end_;
  std::chrono::microseconds linger_{0};
  int extra_fd_ = -1;
  std::function<void()> on_extra_;
  // Set in the hello, then only read (by answering threads too) until the
  // connection is destroyed.
  std::unique_ptr<ShmServerPath> shm_;
  bool shm_failures_ = false;  // the client takes failures in the region too

  // Shared with answering threads.
  std::mutex out_mutex_;
  UniqueFd fd_;                                       // guarded by out_mutex_ once open
  bool fd_closed_ = false;                            // guarded by out_mutex_
  bool watching_out_ = false;                         // guarded by out_mutex_
  std::chrono::steady_clock::time_point out_since_{};  // guarded by out_mutex_
  std::deque<OutFrame> out_;                          // guarded by out_mutex_
  // !out_.empty(), set under out_mutex_; read without it by the serving
  // thread, which looks before every frame it takes.
  std::atomic<bool> out_waiting_{false};
  std::vector<std::weak_ptr<SocketParkedCall>> parked_;  // guarded by out_mutex_
  static constexpr size_t kFirstParkedSweep = 16;
  size_t parked_sweep_at_ = kFirstParkedSweep;            // guarded by out_mutex_
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_CONNECTION_H
