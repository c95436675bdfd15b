/*
 * Turns calls into messages and back, for both ends of a connection. On the client, a request is
 * written as header plus arguments, sent by Exchange or ExchangeAsync, and its answer is disposed
 * of by FinishReply or BadReply. On the server, StubBase::Receive reads the rest of the header,
 * handles a release itself and passes other methods to Serve with a ServerCall, which answers at
 * once or through a LaterState. A proxy's count reaches the stub's count in the release call that
 * the proxy sends when it is destroyed.
 */
#include "vorn/binding.h"

#include <limits>
#include <stdexcept>

#include "call_outcome_record.h"
#include "reason_text.h"

namespace brel::shelf::vorn {

namespace {

// The call header: object id (4 bytes), module id (1), method id (4).
constexpr size_t kCallHeaderBytes = 9;
// A release call carries one 32-bit count after its header.
constexpr int kReleaseCallBytes = static_cast<int>(kCallHeaderBytes) + 4;
// The largest message a stream can be allocated for.
constexpr size_t kMaxMessageBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Counts come from a peer's release calls: they must not overflow.
int32_t Saturated(int64_t value) {
  // Callers do their sum in 64 bits and clamp it here: 2147483647 + 1 arrives as 2147483648 and is
  // held at 2147483647 instead of wrapping to a negative count.
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Builds a failure as a value, for callers that report through an outcome instead of throwing.
CallOutcome Outcome(CallStatus status, std::string reason) {
  CallOutcome outcome;
  RecordFailure(outcome, status, reason);
  return outcome;
}

// Methods are known here by number only, so messages read like "Name method 3".
std::string MethodText(const detail::CallTarget& target) {
  return std::string(target.interface_name) + " method " + std::to_string(target.method);
}

}  // namespace

// ---------------------------------------------------------------------------
// The call path

namespace detail {

namespace {

// The request of a call: the call header and the arguments; empty, with why
// in `failure`, when they cannot be written.
StreamPtr WriteRequest(const ConnectionPtr& connection, const CallTarget& target,
                       size_t argument_bytes, Writer write, const void* arguments,
                       CallOutcome* failure) {
  // The header is subtracted from the limit rather than added to the arguments, because a huge
  // argument_bytes could wrap the sum. The most that passes is 2147483647 - 9 = 2147483638 bytes,
  // which also keeps the cast to int below in range.
  if (argument_bytes > kMaxMessageBytes - kCallHeaderBytes) {
    *failure = Outcome(CallStatus::kNotSent,
                       "the arguments of " + MethodText(target) + " do not fit in one message");
    return nullptr;
  }
  StreamPtr request;
  try {
    // The size is fixed before anything is written, so argument_bytes has to match what `write`
    // produces. The three header fields follow in the order the receiving end reads them: 4 + 1 +
    // 4 bytes.
    request = connection->Allocate(static_cast<int>(kCallHeaderBytes + argument_bytes));
    IntMarshaller::Encode(request, target.object_id, connection);
    ByteMarshaller::Encode(request, target.module_id, connection);
    IntMarshaller::Encode(request, target.method, connection);
    write(arguments, request, connection);
  } catch (const std::exception& e) {
    *failure = Outcome(CallStatus::kNotSent,
                       "the request of " + MethodText(target) + " could not be written: " + e.what());
    return nullptr;
  }
  return request;
}

}  // namespace

// Returns the undecoded answer, or null with the reason in `failure`; the caller then ends with
// FinishReply or BadReply.
StreamPtr Exchange(const ConnectionPtr& connection, const CallTarget& target,
                   size_t argument_bytes, Writer write, const void* arguments,
                   CallOutcome* failure) {
  StreamPtr request = WriteRequest(connection, target, argument_bytes, write, arguments, failure);
  if (!request) return nullptr;
  StreamPtr reply = connection->Send(std::move(request), true);
  if (!reply) {
    *failure = LastCallOutcome();
    // An empty reply must not pass for success, so an outcome that still says ok is replaced with
    // a lost connection.
    if (failure->ok()) *failure = Outcome(CallStatus::kConnectionLost, "no answer came");
  }
  return reply;
}

// Failures to write the request reach `done` as well, so a caller has one place to handle errors.
// The failure is captured by value because this frame is gone by the time the loop runs the
// completion.
PendingCall ExchangeAsync(const ConnectionPtr& connection, const CallTarget& target,
                          size_t argument_bytes, Writer write, const void* arguments,
                          const CallOptions& options, Completion done) {
  CallOutcome failure;
  StreamPtr request = WriteRequest(connection, target, argument_bytes, write, arguments, &failure);
  if (request) return SendAsync(connection, std::move(request), options, std::move(done));
  // Not sent: completed on the loop all the same, with the reason.
  return SendAsync(connection, nullptr, options,
                   [failure, done = std::move(done)](StreamPtr, const CallOutcome&) {
                     done(nullptr, failure);
                   });
}

// Called once the result has been decoded. Leftover bytes mean the two ends disagree about its
// layout, so the decoded value is not to be relied on. In that case the reply is not freed here;
// BadReply does that.
bool FinishReply(const ConnectionPtr& connection, const StreamPtr& reply, std::string* problem) {
  if (reply->remaining() != 0) {
    *problem = std::to_string(reply->remaining()) + " bytes more than the answer holds";
    return false;
  }
  connection->Free(reply);
  return true;
}

// Frees the reply and turns a decoding problem into an outcome, so the caller must not touch the
// reply afterwards.
CallOutcome BadReply(const ConnectionPtr& connection, const StreamPtr& reply,
                     const CallTarget& target, const std::string& problem) {
  connection->Free(reply);
  // The server's bytes: made printable before they reach anyone's log.
  return Outcome(CallStatus::kFailedAtServer,
                 PrintableReason("the answer to " + MethodText(target) +
                                 " does not decode: " + problem));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// ProxyBase

ProxyBase::ProxyBase(const InterfaceInfo& info, int32_t object_id, ConnectionPtr connection)
    : info_(info),
      object_id_(object_id),
      connection_(std::move(connection)),
      module_id_(connection_->GetModuleId(info.module)) {}

// Gives back the whole count in one release call of 13 bytes: the 9-byte header and the 32-bit
// count. Nothing may leave a destructor as an exception, hence the catch around everything.
ProxyBase::~ProxyBase() {
  try {
    StreamPtr request = connection_->Allocate(kReleaseCallBytes);
    IntMarshaller::Encode(request, object_id_, connection_);
    ByteMarshaller::Encode(request, module_id_, connection_);
    IntMarshaller::Encode(request, info_.release_method, connection_);
    IntMarshaller::Encode(request, count_, connection_);
    // An empty reply (the connection is gone) is no error: the stub went with it.
    connection_->Free(connection_->Send(std::move(request), true));
    connection_->RemoveProxy(object_id_);
  } catch (...) {
    // A lost release only leaves the stub to go with its connection.
  }
}

int32_t ProxyBase::GetObjectId() { return object_id_; }

// The sum is done in 64 bits, so a count already at the int32_t maximum stays there.
void ProxyBase::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  count_ = Saturated(int64_t{count_} + 1);
}

// ---------------------------------------------------------------------------
// Later answers

namespace detail {

// With a parked call the answer goes out through it. Without one, `parked_` is null and the answer
// is stored here until TakeImmediate collects it as the method returns.
LaterState::LaterState(std::shared_ptr<DeferredReply> parked, ConnectionPtr connection)
    : parked_(std::move(parked)), connection_(std::move(connection)) {}

// Writes the answer before taking the lock, so the writer runs unlocked. A writer that throws a
// std::exception turns the answer into a failure, and the client hears why instead of waiting.
// Returns false when the call was answered before or its immediate answer was already taken.
bool LaterState::Reply(size_t size, Writer write, const void* value) {
  StreamPtr reply;
  try {
    if (size > kMaxMessageBytes) throw std::length_error("the answer does not fit in one message");
    const ConnectionPtr connection = parked_ ? parked_->connection() : connection_;
    reply = connection->Allocate(static_cast<int>(size));
    // A null writer stands for an answer without a value: the reply stays as allocated.
    if (write != nullptr) write(value, reply, connection);
  } catch (const std::exception& e) {
    return Fail(std::string("the answer could not be written: ") + e.what());
  }
  if (parked_) return parked_->Reply(std::move(reply));
  std::lock_guard<std::mutex> lock(mutex_);
  if (answered_ || taken_) return false;
  answered_ = true;
  immediate_ = std::move(reply);
  return true;
}

bool LaterState::Fail(const std::string& reason) {
  if (parked_) return parked_->Fail(reason);
  std::lock_guard<std::mutex> lock(mutex_);
  if (answered_ || taken_) return false;
  answered_ = true;
  // An empty `failure_` means "no failure" to TakeImmediate, so an empty reason has to be replaced
  // or the failure would be lost.
  failure_ = reason.empty() ? std::string("the call failed without a reason") : reason;
  return true;
}

// Without parking, the client counts as connected until TakeImmediate has run, since the answer
// can still be delivered up to then.
bool LaterState::IsClientConnected() const {
  if (parked_) return parked_->IsClientConnected();
  std::lock_guard<std::mutex> lock(mutex_);
  return !taken_;
}

void LaterState::OnClientGone(std::function<void()> callback) {
  // Unparked, the client waits for nothing once the method returned.
  if (parked_) parked_->OnClientGone(std::move(callback));
}

// Closes the unparked call: from here on Reply and Fail return false. A stored failure is thrown,
// leaving Receive as an exception just as one from the method itself would; otherwise the stored
// reply is returned, which is null if none was given.
StreamPtr LaterState::TakeImmediate() {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_ = true;
  if (!failure_.empty()) throw std::runtime_error(failure_);
  return std::move(immediate_);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// ServerCall

ServerCall::ServerCall(StreamPtr request, ConnectionPtr connection)
    : request_(std::move(request)), connection_(std::move(connection)) {}

// Run after the last argument is decoded. Extra bytes show that the caller's idea of the signature
// differs, so the call is refused. The request is given up here and must not be read again.
void ServerCall::FinishRequest() {
  if (request_->remaining() != 0) {
    throw std::runtime_error("vorn: " + std::to_string(request_->remaining()) +
                             " bytes follow the arguments of the call");
  }
  connection_->Free(std::move(request_));
}

// Reports the failure through the parked call when the current call can be parked, and by
// exception otherwise. Code after a call to Refuse therefore has to cope with a null return as
// well as a throw.
StreamPtr ServerCall::Refuse(const std::string& reason) {
  if (std::shared_ptr<DeferredReply> parked = ParkCurrentCall()) {
    parked->Fail(reason);
    return nullptr;  // what Receive returns after parking is dropped
  }
  throw std::runtime_error(reason);
}

// The immediate answer. Errors are thrown to the caller of Receive, unlike LaterState::Reply,
// which turns them into a failed call.
StreamPtr ServerCall::Reply(size_t size, detail::Writer write, const void* value) {
  if (size > kMaxMessageBytes) throw std::length_error("vorn: the answer does not fit in one message");
  StreamPtr reply = connection_->Allocate(static_cast<int>(size));
  if (write != nullptr) write(value, reply, connection_);
  return reply;
}

// Parks on first use only; later requests share the same state, so all holders compete for a
// single answer.
std::shared_ptr<detail::LaterState> ServerCall::ParkState() {
  if (!later_) later_ = std::make_shared<detail::LaterState>(ParkCurrentCall(), connection_);
  return later_;
}

// Gives Receive its return value after the method ran. Null is right for a parked call, whose
// answer travels separately; an unparked one must hand over its stored answer now.
StreamPtr ServerCall::AfterPark() {
  if (!later_ || later_->parked()) return nullptr;
  return later_->TakeImmediate();
}

// ---------------------------------------------------------------------------
// StubBase

StubBase::StubBase(const InterfaceInfo& info, void* address, int32_t object_id,
                   ConnectionPtr connection)
    : info_(info), address_(address), object_id_(object_id), connection_(std::move(connection)) {}

StubBase::~StubBase() = default;

int32_t StubBase::GetObjectId() { return object_id_; }

void* StubBase::GetObjectAddress() { return address_; }

// Expects the stream to stand just past the object id, the first header field. Release calls are
// handled here, so Serve sees only the interface's own methods. Failures are thrown.
StreamPtr StubBase::Receive(StreamPtr request, ConnectionPtr connection) {
  ByteMarshaller::Decode(request, connection);  // the module id: the runtime routed by it
  const int32_t method = IntMarshaller::Decode(request, connection);
  if (method == info_.release_method) {
    const int32_t amount = IntMarshaller::Decode(request, connection);
    // Checked before the count is touched, so a malformed release changes nothing.
    if (request->remaining() != 0) throw std::runtime_error("vorn: bytes follow a release call");
    connection->Free(std::move(request));
    // Held while the runtime may drop this stub from its table.
    const std::shared_ptr<StubBase> self = shared_from_this();
    connection_->DecreaseStubReferenceCount(self, amount, info_.name);
    return connection->Allocate(0);
  }
  // The request now belongs to `call`, which frees it in FinishRequest; the local parameters are
  // moved from and not used below.
  ServerCall call(std::move(request), std::move(connection));
  bool known = true;
  StreamPtr reply = Serve(method, call, &known);
  // Serve reports an unknown number through the flag because a null reply is legitimate for a
  // parked call and cannot signal it.
  if (!known) {
    throw std::runtime_error("vorn: " + std::string(info_.name) + " has no method " +
                             std::to_string(method));
  }
  return reply;
}

void StubBase::IncreaseReferenceCount() { count_ = Saturated(int64_t{count_} + 1); }

// Returns the new count, which the runtime needs to decide on dropping the stub: 3 less 5 gives
// -2. The subtraction is done in 64 bits and clamped, so it cannot wrap.
int32_t StubBase::DecreaseReferenceCount(int32_t amount) {
  // A count below 0 is the peer's miscount; the runtime drops the stub at 0
  // or below either way.
  count_ = Saturated(int64_t{count_} - amount);
  return count_;
}

bool StubBase::IsValid() { return true; }

}  // namespace brel::shelf::vorn
