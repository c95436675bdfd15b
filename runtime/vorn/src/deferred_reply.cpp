#include "vorn/deferred_reply.h"

#include <utility>

#include "served_call.h"

namespace brel::shelf::vorn {

namespace {

thread_local ServedCallScope* t_current_scope = nullptr;

constexpr const char* kDroppedReason = "the call was dropped without an answer";

}  // namespace

ServedCallScope::ServedCallScope(ServedCall* call) : call_(call), previous_(t_current_scope) {
  t_current_scope = this;
}

ServedCallScope::~ServedCallScope() { t_current_scope = previous_; }

ServedCall* ServedCallScope::CurrentCall() noexcept {
  return t_current_scope != nullptr ? t_current_scope->call_ : nullptr;
}

std::shared_ptr<DeferredReply> ParkCurrentCall() {
  ServedCallScope* scope = t_current_scope;
  // Null outside a dispatch and for a call already parked. parked_ is set only once Park has
  // succeeded, so a refused attempt leaves the call to be answered by its return value.
  if (scope == nullptr || scope->call_ == nullptr || scope->parked_) return nullptr;
  std::shared_ptr<ParkedCall> parked = scope->call_->Park();
  if (!parked) return nullptr;
  scope->parked_ = true;
  return std::make_shared<DeferredReply>(std::move(parked));
}

DeferredReply::DeferredReply(std::shared_ptr<ParkedCall> call) : call_(std::move(call)) {}

DeferredReply::~DeferredReply() {
  try {
    if (!answered_.exchange(true)) call_->Fail(kDroppedReason);
  } catch (...) {
    // A destructor reports nothing; the client's call then times out.
  }
}

bool DeferredReply::Reply(std::shared_ptr<ByteStream> reply) {
  if (answered_.exchange(true)) return false;
  // A null reply still uses up the single answer: it settles the call as failed.
  if (!reply) return call_->Fail("the call failed on the server");
  return call_->Reply(std::move(reply));
}

bool DeferredReply::Fail(const std::string& reason) {
  if (answered_.exchange(true)) return false;
  return call_->Fail(reason);
}

bool DeferredReply::IsClientConnected() const { return call_->ClientConnected(); }

void DeferredReply::OnClientGone(std::function<void()> callback) {
  call_->OnClientGone(std::move(callback));
}

std::shared_ptr<ConnectionHandler> DeferredReply::connection() const {
  return call_->connection();
}

std::shared_ptr<const Caller> DeferredReply::caller() const { return call_->caller(); }

bool ClientGoneSignal::gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

void ClientGoneSignal::Set(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided under the lock, so a callback is either stored for Fire or, if the client has
    // already gone, run below on this thread. A second Set before Fire replaces the first
    // callback.
    if (!gone_) {
      callback_ = std::move(callback);
      return;
    }
  }
  if (callback) {
    try {
      callback();
    } catch (...) {
    }
  }
}

bool ClientGoneSignal::Fire() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return false;
    gone_ = true;
    // Moved out and run after the lock is released, so the callback may itself use this signal.
    callback = std::move(callback_);
    callback_ = nullptr;
  }
  if (callback) {
    try {
      callback();
    } catch (...) {
      // The owner's callback runs on a runtime thread, which must go on.
    }
  }
  return true;
}

}  // namespace brel::shelf::vorn
