#ifndef VORN_BINDING_H
#define VORN_BINDING_H

// Generic bindings: proxies and stubs of an interface made from a table of
// its methods and typed call helpers, over one untyped call path, instead of
// a hand-written pair of classes per interface.
//
// A module describes an interface once:
//
//   template <> struct InterfaceBinding<IDomain> {
//     static const InterfaceInfo& Info();              // module, name, release method id
//     static const std::vector<Method<IDomain>>& Methods();
//     static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr connection);
//   };
//
// with the table written as
//
//   {kListKeys, "listKeys", &Served<&IDomain::listKeys>},
//   {kWatch, "watch", &ServedLater<&IDomain::startWatch>},
//
// and a proxy class that derives from the interface and ProxyBase and spells
// each operation as one typed call:
//
//   Result<std::vector<std::string>> listKeys() override {
//     return Call<std::vector<std::string>>(kListKeys);
//   }
//
// Wire form (the same as the module of fixed shape): a request is the call
// header (object id: 4 bytes, module id: 1, method id: 4, little-endian) and
// the arguments' Codec forms in order; a reply is the result's Codec form and
// nothing else; a failed call is the runtime's error answer carrying its
// reason. A release call carries the proxy's reference count (4 bytes) and is
// answered with an empty reply. References to interfaces travel as the
// object id of their stub (-1 for none).
//
// Operations answer Result<T>: the server's implementation returns one (a
// failed one goes to the client as an error answer with its reason, without
// a fatal report: a refusal is not a fault), and the proxy returns one (the
// value, or the call's outcome). A proxy operation never throws for a failed
// call; a reply that does not decode is a failed call too.
//
// Threads: a proxy may be called from any thread; each call blocks in Send.
// A stub is called as the runtime calls stubs (one call at a time per
// connection). A method served later (ServedLater) is handed a Later<R> that
// answers the call from any thread, at most once, while no runtime thread
// waits for it (vorn/deferred_reply.h).
//
// Lifetime: as for every proxy and stub of the runtime. A proxy shares its
// connection and sends its release call when the last pointer to it goes; a
// stub shares its implementation and connection and leaves the stub table when
// its count reaches 0 or its connection closes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/call_loop.h"
#include "vorn/call_outcome.h"
#include "vorn/codec.h"
#include "vorn/connection_handler.h"
#include "vorn/deferred_reply.h"
#include "vorn/export.h"
#include "vorn/remote_object.h"
#include "vorn/result.h"

namespace brel::shelf::vorn {

// What the runtime needs to know of an interface.
struct InterfaceInfo {
  const char* module;      // its module, as the connection names it (GetModuleId)
  const char* name;        // its interface name: stub tables and reasons
  int32_t release_method;  // the method id of its release call
};

namespace detail {
// Writes the value at `value` into `stream`: a typed encoder behind an
// untyped pointer, so that the call path itself is no template.
using Writer = void (*)(const void* value, const StreamPtr& stream, const ConnectionPtr& connection);
template <typename T>
void WriteAs(const void* value, const StreamPtr& stream, const ConnectionPtr& connection) {
  Codec<T>::Encode(stream, *static_cast<const T*>(value), connection);
}
template <typename... A>
void WriteAll(const void* values, const StreamPtr& stream, const ConnectionPtr& connection) {
  const auto& packed = *static_cast<const std::tuple<const A&...>*>(values);
  std::apply([&](const A&... a) { (Codec<A>::Encode(stream, a, connection), ...); }, packed);
}
}  // namespace detail

namespace detail {

// Where a call goes and how reasons name it.
struct CallTarget {
  int32_t object_id;
  uint8_t module_id;
  int32_t method;
  const char* interface_name;
};

// The one untyped call path: writes the call header and, through `write`, the
// arguments (`argument_bytes` of them), sends, and answers the reply; or
// empty, with why in `failure`.
VORN_EXPORT StreamPtr Exchange(const ConnectionPtr& connection, const CallTarget& target,
                               size_t argument_bytes, Writer write, const void* arguments,
                               CallOutcome* failure);
// True (and the reply given back) when the reply holds nothing more.
VORN_EXPORT bool FinishReply(const ConnectionPtr& connection, const StreamPtr& reply,
                             std::string* problem);
// The outcome of a reply that did not decode (the reply is given back).
VORN_EXPORT CallOutcome BadReply(const ConnectionPtr& connection, const StreamPtr& reply,
                                 const CallTarget& target, const std::string& problem);

// The asynchronous call path (vorn/call_loop.h): as Exchange, but returns at
// once; `done` runs once, on the connection's loop, with the reply or empty
// and why. A request that cannot be written completes as not sent, there too.
VORN_EXPORT PendingCall ExchangeAsync(const ConnectionPtr& connection, const CallTarget& target,
                                      size_t argument_bytes, Writer write, const void* arguments,
                                      const CallOptions& options, Completion done);

// The reply of a call decoded as R, or the call's failure.
template <typename R>
Result<R> DecodeReply(const ConnectionPtr& connection, const CallTarget& target, StreamPtr reply) {
  std::string problem;
  try {
    if constexpr (std::is_void_v<R>) {
      if (FinishReply(connection, reply, &problem)) return Result<void>();
    } else {
      R value = Codec<R>::Decode(reply, connection);
      if (FinishReply(connection, reply, &problem)) return Result<R>(std::move(value));
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  return Failed{BadReply(connection, reply, target, problem)};
}

template <typename R, typename... A>
Result<R> TypedCall(const ConnectionPtr& connection, const CallTarget& target, const A&... args) {
  const size_t argument_bytes = (size_t{0} + ... + Codec<A>::SizeOf(args));
  const std::tuple<const A&...> packed(args...);
  CallOutcome failure;
  StreamPtr reply =
      Exchange(connection, target, argument_bytes, &WriteAll<A...>, &packed, &failure);
  if (!reply) return Failed{std::move(failure)};
  return DecodeReply<R>(connection, target, std::move(reply));
}

// TypedCall that returns at once: `done` runs later, on the connection's
// loop, with what TypedCall would have answered. The arguments are written
// before it returns.
template <typename R, typename... A>
PendingCall TypedCallAsync(const ConnectionPtr& connection, const CallTarget& target,
                           const CallOptions& options, std::function<void(Result<R>)> done,
                           const A&... args) {
  const size_t argument_bytes = (size_t{0} + ... + Codec<A>::SizeOf(args));
  const std::tuple<const A&...> packed(args...);
  return ExchangeAsync(
      connection, target, argument_bytes, &WriteAll<A...>, &packed, options,
      [connection, target, done = std::move(done)](StreamPtr reply, const CallOutcome& outcome) {
        if (!reply) {
          done(Failed{outcome});
          return;
        }
        done(DecodeReply<R>(connection, target, std::move(reply)));
      });
}

}  // namespace detail

// The root query of `module` on `connection`: object id 0, the module's id
// on the connection, method id 0, no arguments; its answer decoded as R.
// Fails (kNotSent) when the connection does not carry the module.
template <typename R>
Result<R> QueryRoot(const ConnectionPtr& connection, const char* module) {
  uint8_t module_id = 0;
  try {
    module_id = connection->GetModuleId(module);
  } catch (const std::exception& e) {
    return Failed{CallOutcome{CallStatus::kNotSent, e.what(), 0}};
  }
  return detail::TypedCall<R>(connection, detail::CallTarget{0, module_id, 0, module});
}

// The calling half of a remote object of a generic interface.
class VORN_EXPORT ProxyBase : public IProxy {
 public:
  ~ProxyBase() override;  // the release call; whatever it throws is dropped
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  int32_t GetObjectId() override;
  void IncreaseReferenceCount() override;
  const ConnectionPtr& connection() const { return connection_; }
  int32_t object_id() const { return object_id_; }

 protected:
  // Throws std::out_of_range when `connection` does not carry the module.
  ProxyBase(const InterfaceInfo& info, int32_t object_id, ConnectionPtr connection);

  // Where a call of `method` goes, for a proxy that sends its own request
  // and reads its reply in place (detail::Exchange).
  detail::CallTarget TargetOf(int32_t method) const {
    return detail::CallTarget{object_id_, module_id_, method, info_.name};
  }

  // Calls `method` with `args`; the decoded R, or the call's outcome.
  template <typename R, typename... A>
  Result<R> Call(int32_t method, const A&... args) const {
    return detail::TypedCall<R>(connection_,
                                detail::CallTarget{object_id_, module_id_, method, info_.name},
                                args...);
  }

 private:
  const InterfaceInfo& info_;
  const int32_t object_id_;
  const ConnectionPtr connection_;
  const uint8_t module_id_;
  std::mutex count_mutex_;
  int32_t count_ = 1;  // guarded by count_mutex_; read unlocked only by the destructor
};

namespace detail {

// The state of an answer given later: the parked call's handle, or (when the
// call could not be parked: no transport serves it, as in a direct Receive)
// the answer kept for the stub to return.
class VORN_EXPORT LaterState {
 public:
  LaterState(std::shared_ptr<DeferredReply> parked, ConnectionPtr connection);
  bool Reply(size_t size, Writer write, const void* value);
  bool Fail(const std::string& reason);
  bool IsClientConnected() const;
  void OnClientGone(std::function<void()> callback);
  bool parked() const { return parked_ != nullptr; }
  const ConnectionPtr& connection() const { return connection_; }
  // Not parked, once the method returned: the reply given meanwhile; throws
  // std::runtime_error with the reason of a failure; empty when unanswered.
  // Later answers find nobody to take them and return false.
  StreamPtr TakeImmediate();

 private:
  const std::shared_ptr<DeferredReply> parked_;
  const ConnectionPtr connection_;
  mutable std::mutex mutex_;
  bool answered_ = false;  // guarded by mutex_
  bool taken_ = false;     // guarded by mutex_
  StreamPtr immediate_;    // guarded by mutex_
  std::string failure_;    // guarded by mutex_
};

}  // namespace detail

// The answer to a call served later: copyable, any thread, the first Answer
// wins (later ones return false). Dropping every copy unanswered fails the
// call ("the call was dropped without an answer").
template <typename R>
class Later {
 public:
  using Value = R;
  explicit Later(std::shared_ptr<detail::LaterState> state) : state_(std::move(state)) {}

  // True when the answer went to the client.
  bool Answer(const Result<R>& result) const {
    if (!result.ok()) return state_->Fail(result.outcome().reason);
    if constexpr (std::is_void_v<R>) {
      return state_->Reply(0, nullptr, nullptr);
    } else {
      return state_->Reply(Codec<R>::SizeOf(*result), &detail::WriteAs<R>, &*result);
    }
  }
  bool IsClientConnected() const { return state_->IsClientConnected(); }
  // Runs once the client is gone (at once when it is gone already), on the
  // thread that noticed, outside every runtime lock.
  void OnClientGone(std::function<void()> callback) const { state_->OnClientGone(std::move(callback)); }
  // The server end the call came in on: the same for every call of one
  // connection, and held (closed once the client is gone) while this is.
  const ConnectionPtr& connection() const { return state_->connection(); }

 private:
  std::shared_ptr<detail::LaterState> state_;
};

// One request being served by a stub.
class VORN_EXPORT ServerCall {
 public:
  ServerCall(StreamPtr request, ConnectionPtr connection);
  const ConnectionPtr& connection() const { return connection_; }

  // The arguments, decoded in order. The request must hold nothing more; it
  // is given back. Throws std::runtime_error for bytes that do not decode.
  template <typename... A>
  std::tuple<A...> Read() {
    std::tuple<A...> arguments{Codec<A>::Decode(request_, connection_)...};
    FinishRequest();
    return arguments;
  }

  // For a method that reads its arguments in place, keeping views into the
  // request's bytes while it runs: the request, positioned at the
  // arguments. EndArguments checks that nothing follows them (throwing
  // std::runtime_error as Read does) and gives the request back: call it
  // once the views are no longer used.
  const StreamPtr& request() const { return request_; }
  void EndArguments() { FinishRequest(); }

  // The reply for `result`; for a failed one an error answer with its reason.
  template <typename R>
  StreamPtr Answer(const Result<R>& result) {
    if (!result.ok()) return Refuse(result.outcome().reason);
    if constexpr (std::is_void_v<R>) {
      return Reply(0, nullptr, nullptr);
    } else {
      return Reply(Codec<R>::SizeOf(*result), &detail::WriteAs<R>, &*result);
    }
  }

  // Parks the call (once) and hands out its answer.
  template <typename R>
  Later<R> Park() {
    return Later<R>(ParkState());
  }
  // After a parked method returned: what the stub returns for it.
  StreamPtr AfterPark();

  // The error answer carrying `reason` (the call is failed through a parked
  // handle, so no fatal report is made); where the call cannot be parked,
  // throws std::runtime_error(reason), which the runtime answers alike.
  StreamPtr Refuse(const std::string& reason);
  StreamPtr Reply(size_t size, detail::Writer write, const void* value);

 private:
  void FinishRequest();
  std::shared_ptr<detail::LaterState> ParkState();

  StreamPtr request_;
  const ConnectionPtr connection_;
  std::shared_ptr<detail::LaterState> later_;
};

// The implementing half of a remote object of a generic interface.
class VORN_EXPORT StubBase : public IStub, public std::enable_shared_from_this<StubBase> {
 public:
  ~StubBase() override;
  StubBase(const StubBase&) = delete;
  StubBase& operator=(const StubBase&) = delete;

  int32_t GetObjectId() override;
  void* GetObjectAddress() override;
  // Reads the call header; the release call lowers the count, any other
  // method goes to Serve. A method the interface lacks throws
  // std::runtime_error (the runtime answers the client with it).
  StreamPtr Receive(StreamPtr request, ConnectionPtr connection) final;
  void IncreaseReferenceCount() override;
  int32_t DecreaseReferenceCount(int32_t amount) override;
  bool IsValid() override;
  const InterfaceInfo& info() const { return info_; }

 protected:
  StubBase(const InterfaceInfo& info, void* address, int32_t object_id, ConnectionPtr connection);
  // The reply of `method`; `known` is cleared for a method the interface lacks.
  virtual StreamPtr Serve(int32_t method, ServerCall& call, bool* known) = 0;

 private:
  const InterfaceInfo& info_;
  void* const address_;
  const int32_t object_id_;
  const ConnectionPtr connection_;  // for the release branch
  int32_t count_ = 1;               // the runtime serialises the calls that touch it
};

// One entry of an interface's method table.
template <typename I>
struct Method {
  int32_t id;
  const char* name;
  StreamPtr (*serve)(const std::shared_ptr<I>& implementation, ServerCall& call);
};

template <typename I>
class Stub final : public StubBase {
 public:
  Stub(const InterfaceInfo& info, const std::vector<Method<I>>& methods, void* address,
       int32_t object_id, ConnectionPtr connection, std::shared_ptr<I> implementation)
      : StubBase(info, address, object_id, std::move(connection)),
        methods_(methods),
        implementation_(std::move(implementation)) {}
  const std::shared_ptr<I>& implementation() const { return implementation_; }

 private:
  StreamPtr Serve(int32_t method, ServerCall& call, bool* known) override {
    for (const Method<I>& m : methods_) {
      if (m.id == method) return m.serve(implementation_, call);
    }
    *known = false;
    return nullptr;
  }

  const std::vector<Method<I>>& methods_;
  const std::shared_ptr<I> implementation_;
};

// Specialised by a module for each of its interfaces (see the top).
template <typename I>
struct InterfaceBinding;

// A stub for `implementation` as the runtime's stub factories make it.
template <typename I>
std::shared_ptr<IStub> MakeStub(void* address, int32_t object_id, ConnectionPtr connection,
                                std::shared_ptr<I> implementation) {
  return std::make_shared<Stub<I>>(InterfaceBinding<I>::Info(), InterfaceBinding<I>::Methods(),
                                   address, object_id, std::move(connection),
                                   std::move(implementation));
}

namespace detail {
template <typename F>
struct MethodTraits;
template <typename C, typename R, typename... A>
struct MethodTraits<Result<R> (C::*)(A...)> {
  using Class = C;
  using Arguments = std::tuple<std::decay_t<A>...>;
};
template <typename F>
struct LaterTraits;
template <typename C, typename Q, typename L>
struct LaterTraits<void (C::*)(Q, L)> {
  using Class = C;
  using Request = std::decay_t<Q>;
  using Answer = std::decay_t<L>;  // Later<R>, or a type made from one
  using Value = typename Answer::Value;
};
template <typename... A>
std::tuple<A...> ReadArguments(ServerCall& call, std::tuple<A...>*) {
  return call.Read<A...>();
}
}  // namespace detail

// A method answered when it returns: Result<R> (I::*)(arguments...).
template <auto Fn>
StreamPtr Served(const std::shared_ptr<typename detail::MethodTraits<decltype(Fn)>::Class>& impl,
                 ServerCall& call) {
  using Traits = detail::MethodTraits<decltype(Fn)>;
  auto arguments =
      detail::ReadArguments(call, static_cast<typename Traits::Arguments*>(nullptr));
  const auto result = std::apply([&impl](auto&... a) { return ((*impl).*Fn)(a...); }, arguments);
  return call.Answer(result);
}

// A method that may answer later: void (I::*)(const Request&, Later<R>), or
// with in place of Later<R> a type made from one that names R as its Value
// (a module's own answer type, which keeps the codecs out of its users'
// sight). The call is parked before the method runs; it may answer before it
// returns.
template <auto Fn>
StreamPtr ServedLater(const std::shared_ptr<typename detail::LaterTraits<decltype(Fn)>::Class>& impl,
                      ServerCall& call) {
  using Traits = detail::LaterTraits<decltype(Fn)>;
  auto [request] = call.Read<typename Traits::Request>();
  ((*impl).*Fn)(request, typename Traits::Answer(call.Park<typename Traits::Value>()));
  return call.AfterPark();
}

// Interface references: the object id of the stub for the object (server
// end), read back as a proxy (client end). Null, or an object with no wire
// form here (a foreign proxy), travels as -1 and reads back as null.
template <typename I>
struct Codec<std::shared_ptr<I>, std::void_t<decltype(InterfaceBinding<I>::Info())>> {
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(const std::shared_ptr<I>&) { return 4; }
  static void Encode(const StreamPtr& s, const std::shared_ptr<I>& value, const ConnectionPtr& c) {
    Codec<int32_t>::Encode(s, ObjectIdOf(value, c), c);
  }
  static std::shared_ptr<I> Decode(const StreamPtr& s, const ConnectionPtr& c) {
    const int32_t id = Codec<int32_t>::Decode(s, c);
    if (c->IsServer()) {
      auto stub = std::dynamic_pointer_cast<Stub<I>>(c->GetStub(id));
      return stub ? stub->implementation() : nullptr;
    }
    return std::dynamic_pointer_cast<I>(
        c->GetOrCreateProxy(id, [](int32_t object_id, ConnectionPtr connection) {
          return InterfaceBinding<I>::MakeProxy(object_id, std::move(connection));
        }));
  }

 private:
  static int32_t ObjectIdOf(const std::shared_ptr<I>& value, const ConnectionPtr& c) {
    constexpr int32_t kNone = -1;
    if (!value) return kNone;
    if (!c->IsServer()) {
      const auto* proxy = dynamic_cast<const ProxyBase*>(value.get());
      return proxy != nullptr && proxy->connection() == c ? proxy->object_id() : kNone;
    }
    std::shared_ptr<IStub> stub = c->GetOrCreateStub(
        static_cast<void*>(value.get()), InterfaceBinding<I>::Info().name,
        [value](void* address, int32_t object_id, ConnectionPtr connection) {
          return MakeStub<I>(address, object_id, std::move(connection), value);
        });
    return stub ? stub->GetObjectId() : kNone;
  }
};

}  // namespace brel::shelf::vorn

#endif  // VORN_BINDING_H
