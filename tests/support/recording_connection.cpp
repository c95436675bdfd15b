/*
 * Logs each operation asked of the connection and passes all but `Send` on to the base class,
 * while `Send` makes up its answer from a script or an attached server end. Records, script and
 * failure switches share `mutex_`, which is released before base class calls and before a server
 * dispatch, so those may re-enter this object. Separately, a process-wide set of live connections,
 * under its own mutex, lets a test listener close what a finished test left open. Constructor and
 * destructor keep that set current.
 */
#include "support/recording_connection.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>

#include "vorn/marshallers.h"

namespace zeb_test {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IStub;

namespace {

// Guards the set from `Live`. As a function-local static it is built on first use, whatever the
// order of static initialisation.
std::mutex& LiveMutex() {
  static std::mutex mutex;
  return mutex;
}

// Plain pointers, so being listed keeps no connection alive. An entry stays valid while
// `LiveMutex` is held, because the destructor needs that mutex to remove it.
std::set<RecordingConnection*>& Live() {
  static std::set<RecordingConnection*> live;
  return live;
}

// Closing may drop the last stub that holds a connection, and so destroy it;
// each one is taken in shared ownership first, or skipped if it is going.
void CloseLiveConnections() {
  std::vector<std::shared_ptr<ConnectionHandler>> alive;
  {
    // Held only while shared ownership is collected. A connection destroyed during the closes
    // below, or when `alive` goes, locks this mutex in its destructor, and would deadlock if it
    // were still held.
    std::lock_guard<std::mutex> lock(LiveMutex());
    for (RecordingConnection* c : Live()) {
      try {
        alive.push_back(c->shared_from_this());
      } catch (const std::bad_weak_ptr&) {
        // Not (or no longer) held by a shared pointer.
      }
    }
  }
  for (auto& c : alive) c->Close();
}

// Google Test calls this after the fixture has been destroyed, so connections the fixture let go
// of are already gone from the set.
class CloseConnectionsAtTestEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { CloseLiveConnections(); }
};

// Installs the listener once, during static initialisation. The listener list takes ownership of
// the object, so nothing here deletes it.
const bool kListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CloseConnectionsAtTestEnd);
  return true;
}();

}  // namespace

RecordingConnection::RecordingConnection(Role role, std::vector<std::string> modules)
    : ConnectionHandler(role, std::move(modules)) {
  (void)kListenerInstalled;
  std::lock_guard<std::mutex> lock(LiveMutex());
  // No shared pointer owns the object yet at this point, which is one case where
  // `shared_from_this` throws in `CloseLiveConnections`. A connection made on the stack stays in
  // that state and is not closed there.
  Live().insert(this);
}

// The entry is removed before members and base are torn down, so the closing pass never meets a
// half-destroyed object.
RecordingConnection::~RecordingConnection() {
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().erase(this);
}

// Answers are used first in, first out, one per `Send`. An empty `reply` still counts as an
// answer, unlike the missing one `ScriptNoReply` queues.
void RecordingConnection::ScriptReply(Bytes reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(Scripted{std::move(reply), brel::shelf::vorn::CallStatus::kOk, ""});
}

void RecordingConnection::ScriptNoReply(brel::shelf::vorn::CallStatus status, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(Scripted{std::nullopt, status, std::move(reason)});
}

// Shared ownership keeps the server end alive as long as it is attached. It is asked only when the
// script is empty.
void RecordingConnection::AttachServerEnd(std::shared_ptr<ConnectionHandler> server) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = std::move(server);
}

void RecordingConnection::SetThrowOnAllocate(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  throwOnAllocate_ = value;
}

void RecordingConnection::SetThrowOnSend(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  throwOnSend_ = value;
}

// This and the getters below return copies made under the lock, so a test can walk them while
// other threads go on recording.
std::vector<int> RecordingConnection::Allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}

std::vector<Bytes> RecordingConnection::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordingConnection::Stream> RecordingConnection::Replies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

std::vector<RecordingConnection::Stream> RecordingConnection::Allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}

std::vector<RecordingConnection::Stream> RecordingConnection::Freed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_;
}

std::vector<int> RecordingConnection::RemovedProxies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return removedProxies_;
}

std::vector<RecordingConnection::Decrease> RecordingConnection::Decreases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decreases_;
}

std::vector<std::string> RecordingConnection::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Compares stream identity, not bytes: two streams with equal content are different. An empty
// `stream` matches an earlier `Free` of an empty one.
bool RecordingConnection::WasFreed(const Stream& stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Stream& s : freed_) {
    if (s == stream) return true;
  }
  return false;
}

// Clears the records only. Queued answers, the attached server end and the failure switches stay
// in force.
void RecordingConnection::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  allocations_.clear();
  requests_.clear();
  replies_.clear();
  allocated_.clear();
  freed_.clear();
  removedProxies_.clear();
  decreases_.clear();
  events_.clear();
}

RecordingConnection::Stream RecordingConnection::Allocate(int size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    allocations_.push_back(size);
    events_.push_back("Allocate " + std::to_string(size));
    // The attempt is logged before the throw: a failing `Allocate(13)` leaves 13 in `Allocations`
    // but nothing in `Allocated`.
    if (throwOnAllocate_) throw std::runtime_error("RecordingConnection: Allocate failed");
  }
  Stream stream = ConnectionHandler::Allocate(size);
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock was released in between, so with several threads the order here may differ from that
  // of `allocations_`.
  allocated_.push_back(stream);
  return stream;
}

RecordingConnection::Stream RecordingConnection::Send(Stream request, bool /*wait_for_reply*/) {
  using brel::shelf::vorn::CallStatus;
  std::optional<Scripted> scripted;
  std::shared_ptr<ConnectionHandler> server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied, so later changes to the stream do not alter the record. A null request
    // is logged as empty bytes.
    requests_.push_back(request ? BytesOf(*request) : Bytes());
    events_.push_back("Send");
    // Thrown before the script is touched, so the next answer is still queued for a later `Send`.
    if (throwOnSend_) throw std::runtime_error("RecordingConnection: Send failed");
    if (!script_.empty()) {
      // Taken under the lock, so two threads sending at once cannot get the same answer.
      scripted = std::move(script_.front());
      script_.pop_front();
    } else {
      server = server_;
    }
  }
  Stream reply;
  if (scripted) {
    if (scripted->reply) {
      reply = StreamOf(*scripted->reply);
      RecordCallOutcome(CallStatus::kOk);
    } else {
      RecordCallOutcome(scripted->status, scripted->reason);
    }
  } else if (server) {
    // The server end reads from its own copy, as it would after a transport.
    std::string failure;
    // An empty result means the dispatch failed, and `failure` then goes into the recorded
    // outcome.
    reply = server->Dispatch(StreamOf(BytesOf(*request)), &failure);
    if (reply) {
      RecordCallOutcome(CallStatus::kOk);
    } else {
      RecordCallOutcome(CallStatus::kFailedAtServer, failure);
    }
  } else {
    RecordCallOutcome(CallStatus::kConnectionLost, "no server end attached");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Added once the answer is known, so concurrent sends are listed in the order they finish. A
  // `Send` that threw has a request but no entry here.
  replies_.push_back(reply);
  return reply;
}

void RecordingConnection::Free(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record shares ownership, so the stream's address cannot be reused and `WasFreed` cannot
    // mistake a new stream for a freed one.
    freed_.push_back(stream);
    events_.push_back(stream ? "Free" : "Free (empty)");
  }
  ConnectionHandler::Free(std::move(stream));
}

// Logged before the base class acts, so anything recorded during its work comes later in `Events`.
void RecordingConnection::RemoveProxy(int id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removedProxies_.push_back(id);
    events_.push_back("RemoveProxy " + std::to_string(id));
  }
  ConnectionHandler::RemoveProxy(id);
}

void RecordingConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int amount,
                                                     std::string interface_name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the moves below, which would leave `stub` null and the name unspecified.
    // The raw pointer is for comparing only, as the stub may be gone by the time a test looks.
    decreases_.push_back(Decrease{stub.get(), amount, interface_name});
    events_.push_back("DecreaseStubReferenceCount " + std::to_string(amount) + " " +
                      interface_name);
  }
  ConnectionHandler::DecreaseStubReferenceCount(std::move(stub), amount, std::move(interface_name));
}

}  // namespace zeb_test
