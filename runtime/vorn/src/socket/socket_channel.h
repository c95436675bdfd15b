#ifndef VORN_SOCKET_SOCKET_CHANNEL_H
#define VORN_SOCKET_SOCKET_CHANNEL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <unordered_map>

#include "../call_turn.h"
#include "../channel.h"
#include "../loop_core.h"
#include "frame.h"
#include "hello.h"
#include "shm_channel.h"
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
// A call answers empty, and records why in its outcome, when the server
// answered with an error frame (kFailedAtServer with the server's reason,
// escaped again here; the connection goes on), when the request is over the
// frame limit (kNotSent; nothing is written), when the timeout passes
// (kTimedOut; the connection goes on if the timeout fell between frames, else
// it is dropped), and when the connection is lost (kConnectionLost): peer
// gone, a broken frame, a reply out of order. Once lost, every call answers
// empty at once, with the reason of the loss.
//
// With the shared-memory path (offered in the hello unless VORN_SHM=0, and
// accepted by the server), requests and replies that fit a slot go through
// the region and the rest through the socket, one call at a time as before; a
// call waits on the socket and the region together, so a server that dies
// while a call sleeps ends it as soon as the socket hangs up.
//
// IsAlive looks at the socket without blocking, so a server that went away
// while no call was made is noticed when anyone asks, and the connection is
// marked lost then.
//
// Close (the client end went away) shuts the socket down, which wakes a call
// in flight and tells the server end to drop this connection's stubs; the
// descriptor itself is closed by the destructor, when no call can be using it.
//
// Asynchronous calls (Start, vorn/call_loop.h), on a connection without the
// shared-memory path: Start takes the turn just long enough to write the
// request, files the call under its sequence number in the table of calls in
// flight and returns; any number may be in flight, answered in any order
// (the server answers each under the sequence number of its request). Their
// answers are read by whoever holds the turn: a blocking caller, while it
// waits for its own answer, hands on every answer of the table it meets; the
// connection's loop (Pump, on its dispatching thread) reads what the socket
// has, never waiting, whenever nobody else holds the turn, and is poked when
// a blocking caller lets go of it. Reads stop and go on inside a frame, so a
// frame the loop found half there is finished by the next reader. A call
// given up (its deadline, a cancel) leaves the table: its answer, should it
// come, matches nothing and is skipped. A loss of the connection fails every
// call of the table at once.
class SocketChannel final : public Channel,
                            public LoopSource,
                            public std::enable_shared_from_this<SocketChannel> {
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

  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                   const CallDeadline& deadline, CallOutcome* outcome) override;
  bool IsAlive() override;
  void Close() override;
  void Start(const std::shared_ptr<AsyncCall>& call, std::shared_ptr<ByteStream> request) override;
  void Forget(const AsyncCall& call) override;
  void AttachLoop(const std::shared_ptr<LoopCore>& loop) override;

  // LoopSource: on the loop's dispatching thread.
  void Pump(uint32_t events) override;
  bool Idle() override { return false; }

 private:
  using Finished = std::vector<std::pair<std::shared_ptr<AsyncCall>, CallOutcome>>;
  struct Answer {
    std::shared_ptr<AsyncCall> call;
    std::shared_ptr<ByteStream> reply;
    CallOutcome outcome;
  };
  // Caller holds call_mutex_. Reads (the rest of) one frame for the table:
  // kOk when one was taken (an answer of the table into `*answers`, or a late
  // one skipped), kTimeout when the socket has no more for now. Any other
  // status lost the connection.
  IoStatus PumpFrameLocked(Deadline deadline, std::vector<Answer>* answers);
  // Caller holds call_mutex_. The frame `header` (just read) answers a call
  // of the table: reads its payload into `*answers`. False when it answers
  // none (the caller skips it).
  bool TakeForTableLocked(const FrameHeader& header, Deadline deadline, IoStatus* status,
                          std::string* error, std::vector<Answer>* answers);
  // Takes the table's calls out (all of them: the connection is gone).
  std::vector<std::shared_ptr<AsyncCall>> TakeTable();
  void PokeLoop();
  // After letting go of the turn: pokes the loop if its Pump found the turn
  // taken meanwhile (and so read nothing of what woke it).
  void PokeIfMissed();
  static void Deliver(std::vector<Answer>* answers);

  SocketChannel(UniqueFd fd, std::string path, const TransportSettings& settings);
  // One connection attempt; `offer_shm` puts the fast path in the hello.
  static std::shared_ptr<SocketChannel> ConnectOnce(const std::string& path,
                                                    const ClientHello& hello,
                                                    const TransportSettings& settings,
                                                    ServerHello* answer,
                                                    std::optional<uid_t> server_uid,
                                                    bool offer_shm);
  // Caller holds call_mutex_. Sends the request through the region or the
  // socket; null when it went out, else the call's (empty) answer with the
  // outcome recorded. `*failed` tells the two apart.
  std::shared_ptr<ByteStream> SendLocked(uint32_t sequence, std::shared_ptr<ByteStream> request,
                                         const CallDeadline& deadline, CallOutcome* outcome,
                                         bool* failed);
  // Caller holds call_mutex_. Reads one frame for call `sequence`: true when
  // the call is over (`*result` its answer), false when the frame was a late
  // one and the wait goes on.
  bool ReadFrameLocked(uint32_t sequence, const CallDeadline& deadline, CallOutcome* outcome,
                       std::shared_ptr<ByteStream>* result);
  // Caller holds call_mutex_. Marks the connection lost with `reason` (kept
  // for later calls), records `status` with it in `outcome` (if any) and
  // answers empty.
  std::shared_ptr<ByteStream> LoseLocked(IoStatus io, const std::string& reason,
                                         CallStatus status, CallOutcome* outcome);
  // Caller holds call_mutex_. The server's error frame: its payload is the
  // reason the call failed.
  std::shared_ptr<ByteStream> TakeErrorLocked(const CallDeadline& deadline, CallOutcome* outcome);
  // Caller holds call_mutex_. LoseLocked for an I/O failure that is not a
  // timeout, with the reason made from `error`.
  std::shared_ptr<ByteStream> Lost(IoStatus status, const std::string& error,
                                   CallOutcome* outcome);
  static std::string TimeoutText(const CallDeadline& deadline);

  const UniqueFd fd_;
  const std::string path_;  // for log lines and reasons
  const uint32_t max_frame_bytes_;

  std::atomic<bool> closed_{false};
  // Written under call_mutex_; read without it by IsAlive.
  std::atomic<bool> lost_{false};

  CallTurn call_mutex_;
  FrameReader reader_;          // guarded by call_mutex_
  uint32_t last_sequence_ = 0;  // guarded by call_mutex_; 0 is the hello's
  std::string loss_reason_;     // guarded by call_mutex_; set with lost_
  std::unique_ptr<ShmClientPath> shm_;  // guarded by call_mutex_; null: socket only
  // A header whose payload is not read yet (a loop's read stopped inside it).
  std::optional<FrameHeader> held_header_;  // guarded by call_mutex_

  std::mutex table_mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<AsyncCall>> table_;  // guarded by table_mutex_
  std::atomic<size_t> in_table_{0};
  std::atomic<bool> pump_missed_{false};  // a Pump found the turn taken
  std::weak_ptr<LoopCore> loop_;  // guarded by table_mutex_
  uint64_t loop_token_ = 0;       // guarded by table_mutex_
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SOCKET_CHANNEL_H
