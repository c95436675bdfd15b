#ifndef VORN_CONNECTION_HANDLER_H
#define VORN_CONNECTION_HANDLER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/call_outcome.h"
#include "vorn/export.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

class AsyncCall;
class Channel;
class LoopCore;

// One end of a connection.
//
// The client end holds the proxy table (object id -> weak proxy) and sends
// requests through its channel (the transport). The server end holds the stub
// table (object id -> stub; object address + interface name -> object id) and
// answers requests in Dispatch. Every operation is virtual so that a test can
// stand in for a connection and watch what a module asks of it.
//
// Ownership: proxies and stubs hold their connection by shared pointer; the
// server end's stub table holds the stubs. That cycle is broken by Close(),
// which the transport calls when the peer goes away, so a vanished client takes
// its stubs with it.
//
// Threads: every operation may be called from any thread. Send blocks the
// calling thread until the reply arrives, the peer is gone or the call times
// out. The transport serialises Dispatch per connection.
class VORN_EXPORT ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
 public:
  enum class Role { kClient, kServer };

  // Stubs a server end holds at once, its root stub not counted. An honest
  // client holds an object per thing it is using (a settings domain, say):
  // tens, rarely thousands. 65,536 is far above that and still bounds what one
  // connection can make its server keep (tens of MiB at most). Servers read
  // VORN_MAX_STUBS_PER_CONNECTION when they register.
  static constexpr size_t kDefaultMaxStubs = 65536;

  // `modules` is the module list agreed for this connection: the module id of
  // modules[i] is i + 1 (0 is never a module id, the root query uses it).
  explicit ConnectionHandler(Role role = Role::kClient,
                             std::vector<std::string> modules = {"zeb"});
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // An empty stream of exactly `size` bytes: capacity() is `size`, and writing
  // more throws StreamOverflowError. Streams given back through Free are
  // reused (per thread, a few at a time), so a call's streams usually cost no
  // allocation. A negative size throws std::invalid_argument.
  virtual std::shared_ptr<ByteStream> Allocate(int size);
  // Client end: delivers `request` (an Allocate'd stream, fully written) and
  // returns the reply, positioned on its first byte. Empty when the connection
  // is lost or closed, when the call timed out, when the request exceeds the
  // frame limit (not sent), or when the server end failed to answer (unknown
  // object id, Receive threw). Which of these it was is recorded for the
  // calling thread: LastCallOutcome() (vorn/call_outcome.h). With
  // wait_for_reply false the request is still delivered but the answer is
  // always empty (the outcome still says whether the call went through).
  // Never throws.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                           bool wait_for_reply);
  // Takes a stream back: the caller is done with it and with every pointer
  // into it. If the caller gave up its own reference (moved it in) and nobody
  // else holds the stream, it is kept for a later Allocate on this thread;
  // otherwise Free only lets go of it. An empty pointer is accepted and
  // ignored. The stream need not come from this connection.
  virtual void Free(std::shared_ptr<ByteStream> stream);
  // The id of `module_name` on this connection. An unknown name throws
  // std::out_of_range: answering 0 would silently route to the root.
  virtual uint8_t GetModuleId(std::string module_name);
  virtual bool IsServer() const;

  // Server end tables. Negative ids name nothing.
  virtual std::shared_ptr<IStub> GetStub(int id);
  // The stub held for (address, interface name); if there is one its
  // IncreaseReferenceCount is called (the reference crosses once more).
  // Otherwise factory(address, new id, this connection) is stored and returned;
  // a factory that yields no stub stores nothing and returns empty. Ids of
  // regular stubs count up from 1 (0 is the root stub's). After Close the new
  // stub is returned but not held.
  //
  // A new stub beyond MaxStubs() is refused: this throws std::runtime_error
  // naming the limit and VORN_MAX_STUBS_PER_CONNECTION, without calling the
  // factory or using up an id. Thrown from within Receive, that fails the call
  // with this reason (Dispatch); the connection and its stubs stay as they were.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* address, std::string interface_name,
                                                 StubFactory factory);
  // Client end table. The live proxy held for `id` (its IncreaseReferenceCount
  // is called), else factory(id, this connection), held weakly. Negative ids
  // answer empty without calling the factory.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int id, ProxyFactory factory);
  // Removes the entry for `id` only if its proxy is gone, so a newer proxy for
  // the same id survives a late release of the old one.
  virtual void RemoveProxy(int id);
  // Lowers the stub's count by `amount` through DecreaseReferenceCount; at 0 or
  // below the stub leaves the tables (only if the table holds this very stub
  // under its id).
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int amount,
                                          std::string interface_name);

  // Server end: routes one request (its first 4 bytes are the object id; id 0
  // is a root stub, made on first use) and returns the reply, or empty when
  // the request is shorter than an object id, there is no such stub, the
  // connection is closed, Receive answered nothing, or Receive threw (reported
  // through rix, component "VORN"). Never throws. The stub stays alive for the
  // whole Receive even if its release branch drops it from the table. The
  // root stub is held under id 0 but has no address entry, so GetOrCreateStub
  // for the root object's address makes an ordinary stub. Which root a root
  // query reaches is the root routing's choice (SetRootRouting), made from the
  // byte after the object id: the module id of the call header.
  //
  // For transports: when the reply is empty and `failure_reason` is not null,
  // it receives why, as one line of at most CallOutcome::kMaxReasonBytes
  // printable bytes (what Receive threw, "no object with id 7 on this
  // connection", ...), ready to be sent to the client as it stands.
  virtual std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request,
                                               std::string* failure_reason);
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request) {
    return Dispatch(std::move(request), nullptr);
  }
  // What Dispatch does, for a transport that owns this server end for the
  // whole call: `self` (a copy of its own pointer to this very connection) is
  // what Receive gets, instead of a reference taken from the weak one, which
  // costs an atomic compare-and-swap even where a copy costs nothing. A
  // transport calling this serves this class's routing, not an override of
  // Dispatch.
  VORN_INTERNAL std::shared_ptr<ByteStream> DispatchHeld(std::shared_ptr<ConnectionHandler> self,
                                                         std::shared_ptr<ByteStream> request,
                                                         std::string* failure_reason);

  // The peer is gone: drops every stub, forgets every proxy, and makes every
  // further Send answer empty at once. Idempotent.
  virtual void Close();
  bool IsClosed() const;
  // Whether a call can still reach the peer: false once this end is closed or
  // its transport has seen the peer go (a client end looks at its socket
  // without blocking to find out). A server end: not closed.
  virtual bool IsAlive();

  const std::vector<std::string>& modules() const { return modules_; }

  // The timeout of this client end's calls (vorn/call_options.h), over the
  // process default; zero goes back to it. A call made with an option of its
  // own, or within a CallTimeoutScope, takes that instead. Any thread; calls
  // already made keep their deadline.
  void SetCallTimeout(std::chrono::milliseconds timeout);
  // What SetCallTimeout set; zero when nothing did (the process default
  // applies).
  std::chrono::milliseconds CallTimeout() const;

  // The most stubs this end holds at once besides its root stub (at least 1;
  // kDefaultMaxStubs unless set). Lowering it below what is held keeps those
  // stubs and refuses new ones until enough are released.
  void SetMaxStubs(size_t limit);
  size_t MaxStubs() const;

  // For the runtime's asynchronous calls (vorn/call_loop.h): the loop this
  // client end's calls complete on, and their path to its channel.
  VORN_INTERNAL void SetLoop(std::shared_ptr<LoopCore> loop);
  VORN_INTERNAL std::shared_ptr<LoopCore> Loop() const;
  VORN_INTERNAL void StartAsync(const std::shared_ptr<AsyncCall>& call,
                                std::shared_ptr<ByteStream> request);
  VORN_INTERNAL void ForgetAsync(const AsyncCall& call);

  // Observability for tests and benchmarks.
  VORN_INTERNAL size_t StubCountForTesting() const;
  VORN_INTERNAL size_t ProxyCountForTesting() const;

  // For transports: the channel that carries this client end's requests, and
  // the maker of this server end's one root stub, which every root query
  // reaches whatever its module id (called with this connection, at most
  // until it first yields a stub).
  void AttachChannel(std::shared_ptr<Channel> channel);
  using RootStubMaker = std::function<std::shared_ptr<IStub>(std::shared_ptr<ConnectionHandler>)>;
  void SetRootStubMaker(RootStubMaker maker);

  // For transports whose component serves several modules, each with its own
  // root: `route(module_id)` names the root that a root query carrying that
  // module id reaches (a small index; module ids that share a root share the
  // index; negative for none), `make(index, connection)` makes that root on
  // its first use (called at most until it first yields a stub). Root 0 is
  // held under object id 0 like the one root of SetRootStubMaker. Both are
  // called outside the connection's lock and may run on any serving thread.
  struct RootRouting {
    std::function<int(uint8_t module_id)> route;
    std::function<std::shared_ptr<IStub>(int index, std::shared_ptr<ConnectionHandler>)> make;
  };
  void SetRootRouting(RootRouting routing);

 protected:
  // For stand-ins that answer Send themselves without the base class: records
  // the outcome of the call just made for the calling thread, as Send does.
  static void RecordCallOutcome(CallStatus status, const std::string& reason = std::string(),
                                uint32_t frame_limit = 0) noexcept;

 private:
  struct Tables;
  // The root a root query with `module_id` reaches, made on first use;
  // `routed` is cleared when the routing names no root for that module id.
  std::shared_ptr<IStub> RootStubFor(uint8_t module_id,
                                     const std::shared_ptr<ConnectionHandler>& self, bool* routed);
  const Role role_;
  const std::vector<std::string> modules_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_CONNECTION_HANDLER_H
