#include "connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "../answer_scope.h"
#include "../reason_text.h"
#include "../registry.h"
#include "../served_call.h"
#include "hello.h"
#include "shm_channel.h"

namespace brel::shelf::vorn::uds {

namespace {

// One recv takes up to this much: a whole small or medium frame, often several
// pipelined ones. It lives on the serving thread's stack, so an idle
// connection holds no buffer at all.
constexpr size_t kReadBufferBytes = size_t{16} * 1024;
// Edge-triggered: readiness is reported when it changes, not for as long as it lasts, so a reader
// that stops early must remember to come back (resume_reading_).
constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr const char* kCallFailed = "the call failed on the server";

std::atomic<int64_t> g_default_linger_us{0};

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

// The transport's side of a call parked on a socket connection.
class SocketParkedCall final : public ParkedCall {
 public:
  SocketParkedCall(std::weak_ptr<Connection> connection, uint32_t sequence,
                   std::shared_ptr<ConnectionHandler> server_end,
                   std::shared_ptr<const Caller> caller)
      : connection_(std::move(connection)),
        sequence_(sequence),
        server_end_(std::move(server_end)),
        caller_(std::move(caller)) {}

  bool Reply(std::shared_ptr<ByteStream> reply) override {
    std::shared_ptr<Connection> c = connection_.lock();
    if (!c || gone_.gone()) return false;
    return c->AnswerCall(sequence_, std::move(reply));
  }
  bool Fail(const std::string& reason) override {
    std::shared_ptr<Connection> c = connection_.lock();
    if (!c || gone_.gone()) return false;
    return c->AnswerFailure(sequence_, reason);
  }
  bool ClientConnected() override {
    std::shared_ptr<Connection> c = connection_.lock();
    if (!c || gone_.gone()) return false;
    std::lock_guard<std::mutex> lock(c->out_mutex_);
    return !c->fd_closed_;
  }
  void OnClientGone(std::function<void()> callback) override { gone_.Set(std::move(callback)); }
  std::shared_ptr<ConnectionHandler> connection() override { return server_end_; }
  std::shared_ptr<const Caller> caller() override { return caller_; }

  void ClientGone() { gone_.Fire(); }

 private:
  const std::weak_ptr<Connection> connection_;
  const uint32_t sequence_;
  // Kept (closed, once the client is gone, so holding no stubs) for Allocate.
  const std::shared_ptr<ConnectionHandler> server_end_;
  const std::shared_ptr<const Caller> caller_;
  ClientGoneSignal gone_;
};

// Lives on the serving thread's stack for one Dispatch, during which its
// connection is being worked on: a reference is enough, and a call that is not
// parked (nearly all) costs nothing here.
class SocketServedCall final : public ServedCall {
 public:
  SocketServedCall(Connection& connection, uint32_t sequence,
                   const std::shared_ptr<ConnectionHandler>& server_end)
      : connection_(connection), sequence_(sequence), server_end_(server_end) {}
  std::shared_ptr<ParkedCall> Park() override { return connection_.Park(sequence_, server_end_); }
  std::shared_ptr<const Caller> caller() const override { return connection_.caller_; }

 private:
  Connection& connection_;
  const uint32_t sequence_;
  const std::shared_ptr<ConnectionHandler>& server_end_;
};

// Size on the wire, header included. The payload is the stream when there is one and the text
// otherwise, and payload() must choose the same way.
size_t Connection::OutFrame::size() const {
  return kFrameHeaderBytes + (stream ? stream->size() : text.size());
}

const uint8_t* Connection::OutFrame::payload() const {
  return stream ? stream->data() : reinterpret_cast<const uint8_t*>(text.data());
}

Connection::Connection(std::shared_ptr<ServerContext> context, uint64_t id, UniqueFd fd,
                       std::shared_ptr<const Caller> caller)
    : context_(std::move(context)),
      id_(id),
      caller_(std::move(caller)),
      shard_(context_->loop->Assign()),
      linger_(g_default_linger_us.load(std::memory_order_relaxed)),
      fd_(std::move(fd)) {}

Connection::~Connection() {
  // Pairs with Assign in the constructor. Close has released the shard already if it ran, so the
  // release happens once either way.
  if (!closed_) context_->loop->Release(shard_);
  // Closed connections told their parked calls already; this is for one that
  // never got as far as Open.
  for (auto& weak : parked_) {
    if (auto p = weak.lock()) p->ClientGone();
  }
}

void Connection::SetDefaultLingerForTesting(std::chrono::microseconds linger) {
  g_default_linger_us.store(linger.count(), std::memory_order_relaxed);
}

bool Connection::Open() {
  // Set before Add, because the loop may deliver events for this connection as soon as it is
  // registered.
  hello_deadline_ = std::chrono::steady_clock::now() + kHelloTimeout;
  bool added;
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    added = context_->loop->Add(shard_, fd_.get(), SocketToken(id_), kBaseEvents);
  }
  if (!added) {
    // Goes through Run so that a failed registration takes the normal Close path, which also gives
    // back the admission slot.
    Run(kStop);
    return false;
  }
  context_->loop->AddDeadline(shard_, hello_deadline_, SocketToken(id_));
  return true;
}

// Any thread may post work; whichever finds running_ clear does it, for itself and for the others.
// Bits are published before running_ is tested, so a thread that returns early has left its work
// where the owner will find it.
void Connection::Run(uint32_t work) noexcept {
  pending_.fetch_or(work);
  for (;;) {
    if (running_.exchange(true)) return;  // the thread on it sees pending_
    uint32_t next;
    while ((next = pending_.exchange(0)) != 0) {
      try {
        Process(next);
      } catch (const std::exception& e) {
        context_->closed_log.Write(context_->component + ": closed a connection: " + e.what());
        // Run is noexcept, so an exception escaping from Close would end the process; it is
        // swallowed here. The loop then goes on, which lets running_ be cleared as usual.
        try {
          Close();
        } catch (...) {
        }
      } catch (...) {
        try {
          Close();
        } catch (...) {
        }
      }
    }
    running_.store(false);
    // Work posted after the last exchange but before running_ was cleared belongs to nobody: its
    // poster saw running_ set and left. This second look picks it up.
    if (pending_.load() == 0) return;
  }
}

void Connection::Process(uint32_t work) {
  if (closed_) return;
  if (work & kStop) {
    Close();
    return;
  }
  if ((work & kEvict) && phase_ == Phase::kHello) {
    context_->evicted_log.Write(
        context_->component + ": dropped the oldest connection waiting for its hello (pid " +
        std::to_string(caller_->pid()) +
        "): " + std::to_string(context_->admission->limits().pending_hellos) +
        " are waiting (VORN_MAX_PENDING_HELLOS)");
    AnswerFailure(0, "too many connections are waiting for their hello");
    Close();
    return;
  }
  if (work & kDeadline) CheckDeadlines();
  if (!closed_ && (work & kWritable)) Flush();
  if (!closed_ && (work & kExtra) && on_extra_) on_extra_();
  const bool resumed = resume_reading_ && !OutputPending();
  if (!closed_ && ((work & kReadable) || resumed)) {
    resume_reading_ = false;
    ReadAndServe((work & kHangUp) != 0 || resumed);
  }
  if (!closed_ && linger_.count() > 0) Linger();
}

void Connection::ReadAndServe(bool to_the_end) {
  uint8_t buffer[kReadBufferBytes];
  for (;;) {
    if (closed_) return;
    // Back-pressure: a client that does not take its answers gets no further requests served,
    // which bounds what can pile up in out_.
    if (OutputPending()) {
      resume_reading_ = true;
      break;
    }
    // Bytes left over from an earlier read precede whatever is still in the socket, so they are
    // consumed first to keep the frames in order.
    if (!carry_.empty()) {
      size_t used = 0;
      const bool open = ConsumeBytes(carry_.data(), carry_.size(), &used);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
      if (!open) return;
      continue;
    }
    size_t room = 0;
    uint8_t* direct = in_.DirectRoom(sizeof buffer, &room);
    uint8_t* dst = direct != nullptr ? direct : buffer;
    if (direct == nullptr) room = sizeof buffer;
    // Requests are peeked and taken off the socket only once they have been
    // answered. Taking bytes frees the sender's buffer, and the kernel then
    // wakes whoever sleeps on the sender's socket, which is the client waiting
    // in recv for this very answer: woken for nothing, on the critical path,
    // at the price of a cross-CPU wake-up each way. Once it has been answered,
    // that client is awake already. Large frames are read straight into their
    // payload and consumed at once (their cost is the copy, not the wake-up).
    const bool peek = direct == nullptr && phase_ == Phase::kServing;
    const ssize_t n = ::recv(fd_.get(), dst, room, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNRESET || errno == EPIPE) {
        PeerHungUp();
        return;
      }
      Drop(std::string("recv: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      PeerHungUp();
      return;
    }
    const size_t got = static_cast<size_t>(n);
    if (direct != nullptr) {
      in_.CommitDirect(got);
      if (in_.complete()) HandleFrame();
      continue;
    }
    size_t used = 0;
    const bool open = ConsumeBytes(buffer, got, &used);
    // Leftovers occur when an answer could not be written completely and ConsumeBytes stopped.
    // They are saved before Discard, which overwrites the buffer. With 300 bytes read and 100
    // used, the last 200 move to carry_.
    if (open && used < got) carry_.assign(buffer + used, buffer + got);
    if (peek && !closed_) Discard(buffer, got);
    if (!open || closed_) return;
    if (used < got) continue;
    // A short read emptied the socket: with edge-triggered events, new bytes
    // bring a new event, so there is no need to ask again.
    if (got < room && !to_the_end) break;
  }
  // A frame has arrived in part. The flag limits this to one deadline per frame, however many
  // reads the frame takes; HandleFrame clears it for the next one.
  if (!closed_ && phase_ == Phase::kServing && !in_.empty() && !frame_deadline_set_) {
    frame_deadline_set_ = true;
    context_->loop->AddDeadline(shard_, in_.started_at() + context_->settings.call_timeout,
                                SocketToken(id_));
  }
}

void Connection::Discard(uint8_t* scratch, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd_.get(), scratch, size, MSG_DONTWAIT);
    if (n > 0) {
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only this thread reads the socket, so the peeked bytes are there unless
    // it was shut down meanwhile (the server stops, the peer reset it); the
    // next read sees that.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET && errno != EPIPE) {
      Drop(std::string("recv: ") + std::strerror(errno));
    }
    return;
  }
}

// Returns false once the connection is closed and true otherwise, even if it stopped early; the
// caller compares *used with size to see whether bytes remain. One call may serve several
// pipelined requests.
bool Connection::ConsumeBytes(const uint8_t* data, size_t size, size_t* used) {
  *used = 0;
  while (*used < size) {
    if (closed_) return false;
    if (OutputPending()) return true;  // the rest waits in carry_
    // Looked up for each round, because a hello handled in this loop changes the phase and with it
    // the limit for the bytes that follow.
    const uint32_t limit =
        phase_ == Phase::kHello ? kMaxHelloBytes : context_->settings.max_frame_bytes;
    std::string error;
    *used += in_.Consume(data + *used, size - *used, limit, &error);
    if (!error.empty()) {
      if (phase_ == Phase::kHello) {
        Refuse(error);
      } else {
        Drop(error);
      }
      return false;
    }
    if (in_.complete()) HandleFrame();
  }
  return !closed_;
}

void Connection::HandleFrame() {
  const FrameHeader header = in_.header();
  std::shared_ptr<ByteStream> payload = in_.TakePayload();
  frame_deadline_set_ = false;
  if (phase_ == Phase::kHello) {
    if (header.kind != FrameKind::kHello) {
      Refuse(std::string("expected a hello, got a ") + FrameKindName(header.kind) + " frame");
      return;
    }
    AnswerHello(std::move(payload));
    return;
  }
  if (header.kind != FrameKind::kRequest) {
    Drop(std::string("expected a request, got a ") + FrameKindName(header.kind) + " frame");
    return;
  }
  Serve(header.sequence, std::move(payload));
}

void Connection::AnswerHello(std::shared_ptr<ByteStream> payload) {
  HelloAnswer answer;
  answer.component = context_->component;
  ClientHello hello;
  std::string error;
  if (!CheckClientHello(payload->data(), payload->size(), answer, &hello, &error)) {
    Refuse(error);
    return;
  }
  ServerEnd end = Registry::Instance().MakeServerEnd(context_->component);
  if (!end.connection) {
    AnswerFailure(0, "component \"" + context_->component + "\" is no longer registered");
    Close();
    return;
  }
  answer.protocol_checksum = end.checksum;
  answer.modules = end.connection->modules();
  std::vector<UniqueFd> descriptors;
  OfferSharedMemory(hello, &answer, &descriptors);
  const std::vector<uint8_t> bytes = EncodeHelloReply(answer);
  auto reply = std::make_shared<ByteStream>(bytes.size());
  reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  server_end_ = std::move(end.connection);
  phase_ = Phase::kServing;
  context_->admission->LeaveHello(id_);
  SendFrame(FrameKind::kHelloReply, 0, std::move(reply), {}, std::move(descriptors));
}

void Connection::Serve(uint32_t sequence, std::shared_ptr<ByteStream> request) {
  // Ends after the answer below: what the handler tears down then is off the
  // client's wait.
  AnswerScope answered;
  const std::shared_ptr<ConnectionHandler>& end = server_end_;
  SocketServedCall served(*this, sequence, end);
  std::shared_ptr<ByteStream> reply;
  std::string failure;  // stays unallocated unless the call fails
  {
    EventLoop::CallScope running;
    ServedCallScope scope(&served);
    reply = end->Dispatch(std::move(request), &failure);
    // The parked call now owns the answer; answering here as well would send two frames for one
    // sequence number.
    if (scope.parked()) return;  // answered later, from whichever thread
  }
  AnswerCall(sequence, std::move(reply), failure);
}

std::shared_ptr<ParkedCall> Connection::Park(uint32_t sequence,
                                             const std::shared_ptr<ConnectionHandler>& end) {
  auto parked = std::make_shared<SocketParkedCall>(weak_from_this(), sequence, end, caller_);
  std::lock_guard<std::mutex> lock(out_mutex_);
  // Answered calls are swept out once the list has doubled since the last
  // sweep: a connection with many calls parked pays a constant per call, not
  // a walk of them all.
  if (parked_.size() >= parked_sweep_at_) {
    parked_.erase(
        std::remove_if(parked_.begin(), parked_.end(),
                       [](const std::weak_ptr<SocketParkedCall>& p) { return p.expired(); }),
        parked_.end());
    parked_sweep_at_ = std::max(kFirstParkedSweep, 2 * parked_.size());
  }
  parked_.push_back(parked);
  return parked;
}

// Waits briefly for the next request on this thread instead of returning to the event loop. The
// deadline is fixed at the start, so requests served meanwhile do not extend it.
void Connection::Linger() {
  if (shm_) {
    LingerOnSharedMemory();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + linger_;
  while (!closed_ && in_.empty() && !OutputPending()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd_.get(), POLLIN | POLLRDHUP, 0}, {extra_fd_, POLLIN, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // ppoll takes whole seconds and the remainder: 1,500,000,000 ns become 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int r = ::ppoll(fds, extra_fd_ >= 0 ? 2 : 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (extra_fd_ >= 0 && fds[1].revents != 0 && on_extra_) on_extra_();
    if (fds[0].revents != 0) ReadAndServe();
  }
}

// Deadlines are not cancelled when their cause goes away, so a wake-up proves nothing by itself;
// each condition is checked again against the current state and time.
void Connection::CheckDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  const auto timeout = context_->settings.call_timeout;
  if (phase_ == Phase::kHello) {
    if (now >= hello_deadline_) {
      context_->hello_log.Write(context_->component +
                                ": closed a connection in its hello: no hello within the time "
                                "allowed (" +
                                std::to_string(kHelloTimeout.count()) + " s)");
      Close();
    }
    return;
  }
  if (!in_.empty() && now >= in_.started_at() + timeout) {
    Drop("a frame did not arrive whole within the call timeout of " + Millis(timeout) + " (" +
         in_.DescribeProgress() + " came)");
    return;
  }
  bool stalled = false;
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    // out_since_ is the moment the queue began to wait. Partial progress does not move it, so the
    // whole queue has to drain within the timeout.
    stalled = !out_.empty() && now >= out_since_ + timeout;
  }
  if (stalled) {
    Drop("the client did not take its answers within the call timeout of " + Millis(timeout));
  }
}

void Connection::PeerHungUp() {
  if (in_.empty() && carry_.empty()) {
    Close();  // an orderly goodbye, or a probe that connects and leaves
    return;
  }
  const std::string what = in_.DescribeTruncation();
  if (phase_ == Phase::kHello) {
    Refuse(what);
  } else {
    Drop(what);
  }
}

bool Connection::AnswerCall(uint32_t sequence, std::shared_ptr<ByteStream> reply,
                            const std::string& failure) {
  if (!reply) return AnswerFailure(sequence, failure.empty() ? kCallFailed : failure);
  const uint32_t limit = context_->settings.max_frame_bytes;
  if (reply->size() > limit) {
    // The client would refuse the frame and lose its whole connection; failing
    // this one call keeps the connection and its other objects usable.
    const std::string reason = OverLimitText("the answer", reply->size(), limit);
    context_->reply_log.Write(context_->component + ": refused to send a reply: " + reason);
    return AnswerFailure(sequence, reason);
  }
  if (shm_) {
    bool placed = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (fd_closed_) return false;
      placed = shm_->PlaceReply(sequence, *reply, &wake);
    }
    if (placed) {
      // With no lock held: whatever a wake-up costs, no other answer waits
      // for it. (The path lives as long as this connection, which our
      // caller holds.)
      if (wake) shm_->WakeClient();
      return true;
    }
  }
  return SendFrame(FrameKind::kReply, sequence, std::move(reply), {});
}

bool Connection::AnswerFailure(uint32_t sequence, std::string reason) {
  reason = ErrorFramePayload(reason);
  if (shm_ && shm_failures_ && sequence != 0) {
    bool placed = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (fd_closed_) return false;
      placed = shm_->PlaceFailure(sequence, reason, &wake);
    }
    if (placed) {
      if (wake) shm_->WakeClient();  // with no lock held, as for a reply
      return true;
    }
  }
  return SendFrame(FrameKind::kError, sequence, nullptr, std::move(reason));
}

bool Connection::SendFrame(FrameKind kind, uint32_t sequence, std::shared_ptr<ByteStream> stream,
                           std::string text, std::vector<UniqueFd> descriptors) {
  OutFrame frame;
  const size_t length = stream ? stream->size() : text.size();
  const WireFrameHeader header =
      EncodeFrameHeader(FrameHeader{kind, sequence, static_cast<uint32_t>(length)});
  std::memcpy(frame.header, &header, sizeof header);
  frame.stream = std::move(stream);
  frame.text = std::move(text);
  frame.descriptors = std::move(descriptors);
  std::lock_guard<std::mutex> lock(out_mutex_);
  if (fd_closed_) return false;
  const bool was_empty = out_.empty();
  out_.push_back(std::move(frame));
  if (!was_empty) return true;  // the loop sends it after those before it
  if (!WriteOutLocked()) {
    // The peer is gone: the loop hears of it and closes the connection.
    ::shutdown(fd_.get(), SHUT_RDWR);
    out_.clear();
    return false;
  }
  if (!out_.empty()) {
    out_waiting_.store(true, std::memory_order_release);
    out_since_ = std::chrono::steady_clock::now();
    SetWatchLocked(true);
    context_->loop->AddDeadline(shard_, out_since_ + context_->settings.call_timeout,
                                SocketToken(id_));
  }
  return true;
}

bool Connection::WriteOutLocked() {
  while (!out_.empty()) {
    OutFrame& f = out_.front();
    iovec iov[2];
    int count = 0;
    if (f.sent < kFrameHeaderBytes) {
      iov[count++] = {f.header + f.sent, kFrameHeaderBytes - f.sent};
      const size_t n = f.size() - kFrameHeaderBytes;
      if (n > 0) iov[count++] = {const_cast<uint8_t*>(f.payload()), n};
    } else {
      const size_t done = f.sent - kFrameHeaderBytes;
      iov[count++] = {const_cast<uint8_t*>(f.payload()) + done, f.size() - f.sent};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kShmLargeDescriptorCount)];
    if (f.sent == 0 && !f.descriptors.empty() && f.descriptors.size() <= kShmLargeDescriptorCount) {
      const size_t bytes = sizeof(int) * f.descriptors.size();
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(bytes);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(bytes);
      for (size_t i = 0; i < f.descriptors.size(); ++i) {
        const int fd = f.descriptors[i].get();
        std::memcpy(CMSG_DATA(c) + i * sizeof fd, &fd, sizeof fd);
      }
    }
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    f.sent += static_cast<size_t>(n);
    // They went with those bytes: the peer's copies are all it needs.
    f.descriptors.clear();
    if (f.sent < f.size()) return true;  // the socket is full
    out_.pop_front();
  }
  return true;
}

// EPOLLOUT is requested only while output waits, so a writable socket with nothing to send causes
// no wake-ups. The early return saves a call into the loop when nothing changes.
void Connection::SetWatchLocked(bool want_out) {
  if (watching_out_ == want_out) return;
  watching_out_ = want_out;
  context_->loop->Modify(shard_, fd_.get(), SocketToken(id_),
                         kBaseEvents | (want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u));
}

bool Connection::OutputPending() { return out_waiting_.load(std::memory_order_acquire); }

void Connection::Flush() {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (fd_closed_) return;
    if (!WriteOutLocked()) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      // Clearing the queue makes it count as drained, so paused reading resumes below and meets
      // the shutdown.
      out_.clear();
    }
    drained = out_.empty();
    if (drained) {
      SetWatchLocked(false);
      out_waiting_.store(false, std::memory_order_release);
    }
  }
  if (drained && resume_reading_) {
    // Bytes (and a hang-up) may have come while we did not read.
    resume_reading_ = false;
    ReadAndServe(/*to_the_end=*/true);
  }
}

void Connection::Shutdown() {
  std::lock_guard<std::mutex> lock(out_mutex_);
  if (!fd_closed_) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::WatchExtraDescriptor(int fd, std::function<void()> on_ready) {
  if (closed_ || extra_fd_ >= 0) return false;
  // Stored before Add so that an event arriving at once finds its callback. Only one extra
  // descriptor is watched at a time.
  on_extra_ = std::move(on_ready);
  std::lock_guard<std::mutex> lock(out_mutex_);
  if (!context_->loop->Add(shard_, fd, ExtraToken(id_), EPOLLIN | EPOLLET)) return false;
  extra_fd_ = fd;
  return true;
}

void Connection::StopWatchingExtra() {
  std::lock_guard<std::mutex> lock(out_mutex_);
  if (extra_fd_ < 0) return;
  context_->loop->Remove(shard_, extra_fd_);
  extra_fd_ = -1;
}

// The error frame is attempted before Close, which clears the queue, so the peer gets only what
// the socket takes immediately. Drop sends no frame.
void Connection::Refuse(const std::string& reason) {
  context_->hello_log.Write(context_->component + ": closed a connection in its hello: " + reason);
  AnswerFailure(0, reason);
  Close();
}

void Connection::Drop(const std::string& reason) {
  context_->closed_log.Write(context_->component + ": closed a connection: " + reason);
  Close();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::weak_ptr<SocketParkedCall>> parked;
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    fd_closed_ = true;
    context_->loop->Remove(shard_, fd_.get());
    if (extra_fd_ >= 0) context_->loop->Remove(shard_, extra_fd_);
    extra_fd_ = -1;
    fd_.Reset();
    out_.clear();
    out_waiting_.store(false, std::memory_order_release);
    parked.swap(parked_);
  }
  carry_.clear();
  context_->loop->Release(shard_);
  if (phase_ == Phase::kHello) context_->admission->LeaveHello(id_);
  context_->admission->Leave(caller_->uid());
  context_->forget(id_);
  // The peer is gone (or we gave up on it): its stubs go with it.
  if (std::shared_ptr<ConnectionHandler> end = std::move(server_end_)) end->Close();
  for (auto& weak : parked) {
    if (auto p = weak.lock()) p->ClientGone();
  }
}

}  // namespace brel::shelf::vorn::uds
