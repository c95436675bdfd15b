#include "socket_channel.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "../async_call.h"
#include "../call_outcome_record.h"
#include "../reason_text.h"
#include "log.h"
#include "vorn/connect_error.h"

namespace brel::shelf::vorn::uds {

namespace {

// What a failed call's answer (an error frame, or the region's failure) says.
// The server escapes its reasons; a server that does not must not reach our
// log or terminal with raw bytes either.
std::string FailureReason(const ByteStream& payload) {
  const std::string reason =
      PrintableReason(reinterpret_cast<const char*>(payload.data()), payload.size());
  return reason.empty() ? "the server refused the call without a reason" : reason;
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// Connects `fd` to `path`. A full listen backlog makes connect wait up to
// SO_SNDTIMEO (set by the caller) and then fail with EAGAIN.
void ConnectTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    // An interrupted Unix-socket connect is left unconnected: try again.
    if (errno == EINTR) continue;
    if (errno == EISCONN) return;
    const int err = errno;
    std::string reason = std::string("connect: ") + std::strerror(err);
    ConnectFailure failure = ConnectFailure::kOther;
    if (err == ENOENT) {
      reason += " (no server has registered there)";
      failure = ConnectFailure::kNoServer;
    } else if (err == ECONNREFUSED) {
      reason += " (a stale socket: its server is gone)";
      failure = ConnectFailure::kNoServer;
    } else if (err == EAGAIN) {
      reason += " (the server's backlog stayed full)";
      failure = ConnectFailure::kNoServer;
    } else if (err == EACCES || err == EPERM) {
      reason += " (this user may not reach the socket)";
      failure = ConnectFailure::kRefused;
    }
    throw ConnectError(failure, reason);
  }
}

}  // namespace

std::shared_ptr<SocketChannel> SocketChannel::Connect(const std::string& path,
                                                      const ClientHello& hello,
                                                      const TransportSettings& settings,
                                                      ServerHello* answer,
                                                      std::optional<uid_t> server_uid) {
  if (settings.shm) {
    try {
      return ConnectOnce(path, hello, settings, answer, server_uid, true);
    } catch (const std::runtime_error& e) {
      // A server older than hello extensions refuses any; ask it again plainly.
      if (std::strstr(e.what(), "stray bytes after the hello") == nullptr) throw;
    }
  }
  return ConnectOnce(path, hello, settings, answer, server_uid, false);
}

std::shared_ptr<SocketChannel> SocketChannel::ConnectOnce(const std::string& path,
                                                          const ClientHello& plain_hello,
                                                          const TransportSettings& settings,
                                                          ServerHello* answer,
                                                          std::optional<uid_t> server_uid,
                                                          bool offer_shm) {
  ClientHello hello = plain_hello;
  if (offer_shm) {
    hello.extensions.push_back({kShmExtensionName, kShmExtensionVersion});
    hello.extensions.push_back({kShmFailuresExtensionName, kShmFailuresExtensionVersion});
    hello.extensions.push_back({kShmLargeExtensionName, kShmLargeExtensionVersion});
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Both directions are bounded by the call timeout: a reply that does not
  // come, a request the server does not take, a backlog that stays full.
  const timeval tv = ToTimeval(settings.call_timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
  }
  ConnectTo(fd.get(), path);
  if (server_uid) {
    // The dir belongs to another uid: only that uid's server is trusted there.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      throw std::runtime_error(std::string("SO_PEERCRED: ") + std::strerror(errno));
    }
    if (peer.uid != *server_uid) {
      throw std::runtime_error("the server there runs as uid " + std::to_string(peer.uid) +
                               ", but the runtime dir is owned by uid " +
                               std::to_string(*server_uid) + "; refusing it");
    }
  }
  std::shared_ptr<SocketChannel> channel(new SocketChannel(std::move(fd), path, settings));
  const auto hello_timeout =
      std::min<std::chrono::milliseconds>(settings.call_timeout, kHelloTimeout);
  std::lock_guard<CallTurn> lock(channel->call_mutex_);
  std::vector<UniqueFd> received;
  if (offer_shm) channel->reader_.CollectDescriptors(&received);
  *answer = ExchangeHelloAsClient(channel->fd_.get(), channel->reader_, hello,
                                  Deadline::After(hello_timeout));
  channel->reader_.CollectDescriptors(nullptr);
  auto answered = [answer](const char* name, const char* version) {
    return std::any_of(answer->extensions.begin(), answer->extensions.end(),
                       [&](const HelloExtension& e) { return e.name == name && e.value == version; });
  };
  if (offer_shm && answered(kShmExtensionName, kShmExtensionVersion)) {
    // The server now answers through the region: a region we cannot use
    // safely is a server we cannot talk to.
    std::string error;
    channel->shm_ =
        ShmClientPath::Adopt(std::move(received), answered(kShmLargeExtensionName,
                                                           kShmLargeExtensionVersion),
                             settings.max_frame_bytes, &error);
    if (!channel->shm_) throw std::runtime_error("refusing the server's shared region: " + error);
    if (answered(kShmFailuresExtensionName, kShmFailuresExtensionVersion)) {
      channel->shm_->TakeFailures();
    }
  }
  return channel;
}

SocketChannel::SocketChannel(UniqueFd fd, std::string path, const TransportSettings& settings)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      max_frame_bytes_(settings.max_frame_bytes),
      reader_(fd_.get(), settings.call_timeout) {}

SocketChannel::~SocketChannel() {  // fd_ closes the socket
  std::shared_ptr<LoopCore> loop = loop_.lock();
  if (loop) loop->RemoveSource(loop_token_, {fd_.get()});
}

void SocketChannel::Close() {
  if (closed_.exchange(true)) return;
  // Not close(): a call in flight may still be inside recv on this descriptor,
  // and a closed number could be reused under it. shutdown wakes that call.
  ::shutdown(fd_.get(), SHUT_RDWR);
  CallOutcome outcome;
  RecordFailure(outcome, CallStatus::kConnectionLost, "the connection was closed");
  for (auto& call : TakeTable()) call->Complete(nullptr, outcome);
}

std::vector<std::shared_ptr<AsyncCall>> SocketChannel::TakeTable() {
  std::vector<std::shared_ptr<AsyncCall>> calls;
  std::lock_guard<std::mutex> lock(table_mutex_);
  calls.reserve(table_.size());
  for (auto& entry : table_) calls.push_back(std::move(entry.second));
  table_.clear();
  in_table_.store(0, std::memory_order_release);
  return calls;
}

void SocketChannel::PokeIfMissed() {
  if (pump_missed_.exchange(false)) PokeLoop();
}

void SocketChannel::PokeLoop() {
  std::shared_ptr<LoopCore> loop;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    loop = loop_.lock();
  }
  if (loop) loop->Poke();
}

void SocketChannel::Deliver(std::vector<Answer>* answers) {
  for (Answer& answer : *answers) answer.call->Complete(std::move(answer.reply), answer.outcome);
  answers->clear();
}

void SocketChannel::AttachLoop(const std::shared_ptr<LoopCore>& loop) {
  // A connection with the shared region takes no asynchronous calls (Start),
  // so its loop has nothing to read.
  if (shm_ || !loop) return;
  std::shared_ptr<LoopCore> previous;
  uint64_t previous_token = 0;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    previous = loop_.lock();
    if (previous == loop) return;
    previous_token = loop_token_;
    loop_ = loop;
    // Edge-triggered: Pump reads until the socket has no more.
    loop_token_ = loop->AddSource(weak_from_this(), {fd_.get()},
                                  EPOLLIN | EPOLLRDHUP | EPOLLET);
  }
  if (previous) previous->RemoveSource(previous_token, {fd_.get()});
  loop->Poke();
}

void SocketChannel::Start(const std::shared_ptr<AsyncCall>& call,
                          std::shared_ptr<ByteStream> request) {
  CallOutcome outcome;
  if (!request) {
    RecordFailure(outcome, CallStatus::kNotSent, "there was no request to send");
    call->Complete(nullptr, outcome);
    return;
  }
  if (shm_) {
    // Its server may answer any call in the region, where only a caller that
    // waits on it would look.
    RecordFailure(outcome, CallStatus::kNotSent,
                  "asynchronous calls need a connection without the shared-memory path "
                  "(VORN_SHM=0)");
    call->Complete(nullptr, outcome);
    return;
  }
  const CallDeadline& deadline = call->deadline();
  std::unique_lock<CallTurn> lock(call_mutex_, deadline.at);
  if (!lock.owns_lock()) {
    RecordFailure(outcome, CallStatus::kTimedOut,
                  "the connection stayed busy with other calls for " + deadline.Describe() +
                      "; nothing was sent");
    call->Complete(nullptr, outcome);
    return;
  }
  if (closed_.load(std::memory_order_acquire) || lost_.load(std::memory_order_acquire)) {
    RecordFailure(outcome, CallStatus::kConnectionLost,
                  closed_.load() ? std::string("the connection was closed") : loss_reason_);
    lock.unlock();
    call->Complete(nullptr, outcome);
    return;
  }
  if (request->size() > max_frame_bytes_) {
    RecordFailure(outcome, CallStatus::kNotSent,
                  OverLimitText("the request", request->size(), max_frame_bytes_),
                  max_frame_bytes_);
    lock.unlock();
    call->Complete(nullptr, outcome);
    return;
  }
  if (++last_sequence_ == 0) last_sequence_ = 1;  // 0 stays the hello's
  const uint32_t sequence = last_sequence_;
  call->channel_id = sequence;
  {
    // In the table before the request goes: its answer may come at once.
    std::lock_guard<std::mutex> table(table_mutex_);
    table_[sequence] = call;
    in_table_.fetch_add(1, std::memory_order_release);
  }
  std::string error;
  bool partial = false;
  const IoStatus status = WriteFrame(fd_.get(), FrameKind::kRequest, sequence, request->data(),
                                     request->size(), &error, &partial,
                                     Deadline{true, deadline.at});
  if (status == IoStatus::kOk) {
    lock.unlock();
    PokeIfMissed();
    return;
  }
  {
    std::lock_guard<std::mutex> table(table_mutex_);
    if (table_.erase(sequence) > 0) in_table_.fetch_sub(1, std::memory_order_release);
  }
  if (status == IoStatus::kTimeout && !partial) {
    RecordFailure(outcome, CallStatus::kTimedOut,
                  "the server did not take the request within " + deadline.Describe());
  } else if (status == IoStatus::kTimeout) {
    LoseLocked(status, TimeoutText(deadline) + "; the connection was dropped inside the request",
               CallStatus::kTimedOut, &outcome);
  } else {
    Lost(status, error, &outcome);
  }
  lock.unlock();
  call->Complete(nullptr, outcome);
}

void SocketChannel::Forget(const AsyncCall& call) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  const auto found = table_.find(call.channel_id);
  if (found != table_.end() && found->second.get() == &call) {
    table_.erase(found);
    in_table_.fetch_sub(1, std::memory_order_release);
  }
}

void SocketChannel::Pump(uint32_t events) {
  if (events == 0) return;
  std::unique_lock<CallTurn> lock(call_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Whoever holds the turn pokes us when it lets go (PokeIfMissed); said
    // before trying once more, so that one of the two always sees the other.
    pump_missed_.store(true);
    if (!lock.try_lock()) return;
  }
  if (lost_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) return;
  std::vector<Answer> answers;
  for (;;) {
    const IoStatus status = PumpFrameLocked(Deadline::Now(), &answers);
    if (status != IoStatus::kOk) break;
  }
  lock.unlock();
  Deliver(&answers);
}

bool SocketChannel::TakeForTableLocked(const FrameHeader& header, Deadline deadline,
                                       IoStatus* status, std::string* error,
                                       std::vector<Answer>* answers) {
  if (in_table_.load(std::memory_order_acquire) == 0) return false;
  std::shared_ptr<AsyncCall> call;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const auto found = table_.find(header.sequence);
    if (found == table_.end()) return false;
    call = found->second;
  }
  std::shared_ptr<ByteStream> payload;
  *status = reader_.ReadPayload(deadline, &payload, error);
  if (*status != IoStatus::kOk) return true;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const auto found = table_.find(header.sequence);
    // Given up while its answer was read: dropped.
    if (found == table_.end() || found->second != call) return true;
    table_.erase(found);
    in_table_.fetch_sub(1, std::memory_order_release);
  }
  Answer answer{std::move(call), nullptr, CallOutcome{}};
  if (header.kind == FrameKind::kError) {
    RecordFailure(answer.outcome, CallStatus::kFailedAtServer, FailureReason(*payload));
  } else {
    answer.reply = std::move(payload);
  }
  answers->push_back(std::move(answer));
  return true;
}

IoStatus SocketChannel::PumpFrameLocked(Deadline deadline, std::vector<Answer>* answers) {
  std::string error;
  IoStatus status = IoStatus::kOk;
  if (!held_header_) {
    FrameHeader header;
    status = reader_.ReadHeader(max_frame_bytes_, deadline, &header, &error);
    if (status == IoStatus::kTimeout) return status;  // the bytes of a header wait in the buffer
    if (status != IoStatus::kOk) {
      Lost(status, error, nullptr);
      return status;
    }
    if (header.kind != FrameKind::kReply && header.kind != FrameKind::kError) {
      Lost(IoStatus::kProtocolError,
           std::string("unexpected ") + FrameKindName(header.kind) + " frame from the server",
           nullptr);
      return IoStatus::kProtocolError;
    }
    if (header.sequence != 0 && static_cast<int32_t>(header.sequence - last_sequence_) > 0) {
      Lost(IoStatus::kProtocolError,
           "a reply to a call not made yet (sequence " + std::to_string(header.sequence) + ")",
           nullptr);
      return IoStatus::kProtocolError;
    }
    held_header_ = header;
  }
  const FrameHeader header = *held_header_;
  if (!TakeForTableLocked(header, deadline, &status, &error, answers)) {
    status = reader_.SkipPayload(deadline, &error);  // a late answer
  }
  if (status == IoStatus::kTimeout) return status;  // goes on with the next read
  held_header_.reset();
  if (status != IoStatus::kOk) Lost(status, error, nullptr);
  return status;
}

bool SocketChannel::IsAlive() {
  if (closed_.load(std::memory_order_acquire) || lost_.load(std::memory_order_acquire)) {
    return false;
  }
  // A server that went away while we were idle has left a hang-up (or an
  // error) on the socket; bytes waiting to be read (a late reply) say nothing.
  pollfd p{fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0) {
    return true;
  }
  // Mark it now unless a call is in flight, which sees the same and does.
  std::unique_lock<CallTurn> lock(call_mutex_, std::try_to_lock);
  if (lock.owns_lock() && !lost_.load(std::memory_order_relaxed)) {
    LoseLocked(IoStatus::kPeerGone, "the connection to " + path_ + " was lost: the server closed it",
               CallStatus::kConnectionLost, nullptr);
  }
  return false;
}

std::string SocketChannel::TimeoutText(const CallDeadline& deadline) {
  return "the server did not answer within " + deadline.Describe();
}

std::shared_ptr<ByteStream> SocketChannel::LoseLocked(IoStatus io, const std::string& reason,
                                                      CallStatus status, CallOutcome* outcome) {
  if (!lost_.load(std::memory_order_relaxed)) {
    loss_reason_ = reason;
    lost_.store(true, std::memory_order_release);
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  // A peer that went away is ordinary; one that broke the protocol is news.
  if (io == IoStatus::kProtocolError || io == IoStatus::kSystemError) LogLine(reason);
  if (outcome != nullptr) RecordFailure(*outcome, status, reason);
  if (in_table_.load(std::memory_order_acquire) > 0) {
    CallOutcome lost;
    RecordFailure(lost, CallStatus::kConnectionLost, loss_reason_);
    for (auto& call : TakeTable()) call->Complete(nullptr, lost);
  }
  return nullptr;
}

std::shared_ptr<ByteStream> SocketChannel::TakeErrorLocked(const CallDeadline& call,
                                                           CallOutcome* outcome) {
  const Deadline deadline{true, call.at};
  std::shared_ptr<ByteStream> payload;
  std::string error;
  const IoStatus status = reader_.ReadPayload(deadline, &payload, &error);
  if (status != IoStatus::kOk) {
    if (status == IoStatus::kTimeout) {
      return LoseLocked(status, TimeoutText(call) + "; the connection was dropped inside its answer",
                        CallStatus::kTimedOut, outcome);
    }
    return LoseLocked(status, "the connection to " + path_ + " was dropped: " + error,
                      CallStatus::kConnectionLost, outcome);
  }
  RecordFailure(*outcome, CallStatus::kFailedAtServer, FailureReason(*payload));
  return nullptr;
}

std::shared_ptr<ByteStream> SocketChannel::Call(std::shared_ptr<ByteStream> request,
                                                const CallDeadline& call, CallOutcome* outcome) {
  if (!request) {
    RecordFailure(*outcome, CallStatus::kNotSent, "there was no request to send");
    return nullptr;
  }
  // Answers of the table this call did not read are the loop's once it lets
  // go of the turn (declared first: runs after the unlock).
  struct PokeAfter {
    SocketChannel& channel;
    ~PokeAfter() { channel.PokeIfMissed(); }
  } poke_after{*this};
  // The turn of the connection is part of the call: a caller behind a slow
  // call gives up at its own deadline, having sent nothing.
  std::unique_lock<CallTurn> lock(call_mutex_, call.at);
  if (!lock.owns_lock()) {
    RecordFailure(*outcome, CallStatus::kTimedOut,
                  "the connection stayed busy with other calls for " + call.Describe() +
                      "; nothing was sent");
    return nullptr;
  }
  if (closed_.load(std::memory_order_acquire)) {
    RecordFailure(*outcome, CallStatus::kConnectionLost, "the connection was closed");
    return nullptr;
  }
  if (lost_.load(std::memory_order_relaxed)) {
    RecordFailure(*outcome, CallStatus::kConnectionLost, loss_reason_);
    return nullptr;
  }
  if (request->size() > max_frame_bytes_) {
    // The server would drop the connection for it; refuse just this call.
    RecordFailure(*outcome, CallStatus::kNotSent,
                  OverLimitText("the request", request->size(), max_frame_bytes_),
                  max_frame_bytes_);
    return nullptr;
  }
  if (++last_sequence_ == 0) last_sequence_ = 1;  // 0 stays the hello's
  const uint32_t sequence = last_sequence_;
  // One deadline for all of the call: a server that takes a request late must
  // not earn the next call a second timeout.
  const Deadline deadline{true, call.at};
  bool failed = false;
  std::shared_ptr<ByteStream> answer =
      SendLocked(sequence, std::move(request), call, outcome, &failed);
  if (failed) return answer;

  for (;;) {
    if (shm_ && !reader_.InsideFrame()) {
      uint32_t got = 0;
      std::shared_ptr<ByteStream> reply;
      std::string error;
      const ShmClientPath::Wait waited =
          shm_->WaitForReply(fd_.get(), deadline, &got, &reply, &error);
      switch (waited) {
        case ShmClientPath::Wait::kMessage:
        case ShmClientPath::Wait::kFailure: {
          const int32_t age = static_cast<int32_t>(got - sequence);
          if (age == 0 && waited == ShmClientPath::Wait::kFailure) {
            RecordFailure(*outcome, CallStatus::kFailedAtServer, FailureReason(*reply));
            return nullptr;
          }
          if (age == 0) return reply;
          if (age > 0) {
            return Lost(IoStatus::kProtocolError,
                        "a reply in the shared region to a call not made yet (sequence " +
                            std::to_string(got) + ")",
                        outcome);
          }
          continue;  // the late answer of a call that timed out
        }
        case ShmClientPath::Wait::kBroken:
          return Lost(IoStatus::kProtocolError, error, outcome);
        case ShmClientPath::Wait::kTimeout:
          // The reply may still come; the next call will skip it.
          RecordFailure(*outcome, CallStatus::kTimedOut, TimeoutText(call));
          return nullptr;
        case ShmClientPath::Wait::kSocket:
          break;
      }
    }
    std::shared_ptr<ByteStream> result;
    if (ReadFrameLocked(sequence, call, outcome, &result)) return result;
  }
}

std::shared_ptr<ByteStream> SocketChannel::SendLocked(uint32_t sequence,
                                                      std::shared_ptr<ByteStream> request,
                                                      const CallDeadline& call,
                                                      CallOutcome* outcome, bool* failed) {
  *failed = true;
  const Deadline deadline{true, call.at};
  std::string error;
  if (shm_) {
    // A request that timed out may still wait in the region; the server must
    // take it before anything after it, whichever way that goes.
    while (!shm_->RequestTaken()) {
      if (shm_->WaitUntilTaken(fd_.get(), deadline)) break;
      if (Clock::now() >= deadline.at) {
        RecordFailure(*outcome, CallStatus::kTimedOut,
                      "the server did not take the previous request within " + call.Describe());
        return nullptr;
      }
      // The socket has something: a late answer to skip, or a hang-up.
      std::shared_ptr<ByteStream> ignored;
      if (ReadFrameLocked(0, call, outcome, &ignored)) return ignored;
    }
    if (shm_->Fits(request->size())) {
      if (!shm_->Send(sequence, request->data(), static_cast<uint32_t>(request->size()), &error)) {
        return Lost(IoStatus::kProtocolError, error, outcome);
      }
      *failed = false;
      return nullptr;
    }
  }
  bool partial = false;
  IoStatus status = WriteFrame(fd_.get(), FrameKind::kRequest, sequence, request->data(),
                               request->size(), &error, &partial, deadline);
  if (status == IoStatus::kTimeout && !partial) {
    // Nothing went out: the connection is as good as before.
    RecordFailure(*outcome, CallStatus::kTimedOut,
                  "the server did not take the request within " + call.Describe());
    return nullptr;
  }
  if (status == IoStatus::kTimeout) {
    return LoseLocked(status, TimeoutText(call) + "; the connection was dropped inside the request",
                      CallStatus::kTimedOut, outcome);
  }
  if (status != IoStatus::kOk) return Lost(status, error, outcome);
  *failed = false;
  return nullptr;
}

bool SocketChannel::ReadFrameLocked(uint32_t sequence, const CallDeadline& call,
                                    CallOutcome* outcome, std::shared_ptr<ByteStream>* result) {
  const Deadline deadline{true, call.at};
  std::string error;
  FrameHeader header;
  IoStatus status = IoStatus::kOk;
  if (held_header_) {
    header = *held_header_;  // the loop read it; its payload is ours to read
    held_header_.reset();
  } else {
    status = reader_.ReadHeader(max_frame_bytes_, deadline, &header, &error);
  }
  if (status == IoStatus::kOk) {
    const int32_t age = static_cast<int32_t>(header.sequence - sequence);
    if (header.kind != FrameKind::kReply && header.kind != FrameKind::kError) {
      *result = Lost(IoStatus::kProtocolError,
                     std::string("unexpected ") + FrameKindName(header.kind) +
                         " frame from the server",
                     outcome);
      return true;
    }
    if (age > 0 && sequence != 0) {
      *result = Lost(IoStatus::kProtocolError,
                     "a reply to a call not made yet (sequence " + std::to_string(header.sequence) +
                         ")",
                     outcome);
      return true;
    }
    std::vector<Answer> answers;
    if ((age < 0 || sequence == 0) &&
        TakeForTableLocked(header, deadline, &status, &error, &answers)) {
      // The answer of an asynchronous call, handed on.
      Deliver(&answers);
      if (status == IoStatus::kOk) return false;
    } else if (age < 0 || sequence == 0) {
      // A late reply (or refusal) of a call that timed out: of no use to anybody.
      status = reader_.SkipPayload(deadline, &error);
      if (status == IoStatus::kOk) return false;
    } else if (header.kind == FrameKind::kError) {
      *result = TakeErrorLocked(call, outcome);
      return true;
    } else {
      std::shared_ptr<ByteStream> reply;
      status = reader_.ReadPayload(deadline, &reply, &error);
      if (status == IoStatus::kOk) {
        *result = std::move(reply);
        return true;
      }
    }
  }
  if (status == IoStatus::kTimeout && !reader_.InsideFrame()) {
    // The reply may still come; the next call will skip it.
    RecordFailure(*outcome, CallStatus::kTimedOut, TimeoutText(call));
    *result = nullptr;
    return true;
  }
  if (status == IoStatus::kTimeout) {
    *result = LoseLocked(status, TimeoutText(call) + "; the connection was dropped inside its answer",
                         CallStatus::kTimedOut, outcome);
    return true;
  }
  *result = Lost(status, error, outcome);
  return true;
}

std::shared_ptr<ByteStream> SocketChannel::Lost(IoStatus status, const std::string& error,
                                                CallOutcome* outcome) {
  const std::string reason =
      "the connection to " + path_ +
      (status == IoStatus::kPeerGone ? " was lost: " : " was dropped: ") + error;
  return LoseLocked(status, reason, CallStatus::kConnectionLost, outcome);
}

}  // namespace brel::shelf::vorn::uds
