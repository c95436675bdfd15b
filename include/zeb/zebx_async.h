#ifndef ZEB_ZEBX_ASYNC_H
#define ZEB_ZEBX_ASYNC_H

// The extended operations in forms that return at once.
//
//   auto loop = brel::shelf::vorn::CallLoop::Create(CallLoop::Threads::kNone);
//   loop->Attach(brel::shelf::vorn::ConnectionOf(session.server));
//   zebx::async::write(domain, items, [](Result<Revision> r) { ... });
//   // the application's loop: poll(loop->descriptor(), POLLIN) ... loop->Dispatch();
//
// Each form sends its call and returns a PendingCall (wait on it, or cancel
// it: once Cancel returns true, `then` never runs); `then` runs once, later,
// with what the blocking form would have answered, on the thread that runs
// the completions of the object's connection's loop (vorn/call_loop.h: the
// thread that calls Dispatch of a Threads::kNone loop, the loop's own thread
// of a Threads::kOne loop, the process's background loop's thread for a
// connection attached to none). Any number may be in flight on one
// connection, a parked watch among them; their answers come in any order.
// The arguments are written before the form returns (spans and views may go
// then). A call the server's level does not offer completes as not sent, on
// the loop too.
//
// Transports: a connection over the socket without the shared-memory path
// (VORN_SHM=0 when the session connected); on one with it every form
// completes as not sent, saying so. For an object of this process (not a
// proxy) the blocking form runs at once on the calling thread, `then` too,
// and the PendingCall names no call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/call_loop.h"
#include "zeb/export.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx::async {

using brel::shelf::vorn::CallOptions;
using brel::shelf::vorn::PendingCall;
template <typename T>
using Then = std::function<void(Result<T>)>;

// IZebxServer
ZEB_EXPORT PendingCall listDomains(const std::shared_ptr<IZebxServer>& server,
                                   Then<std::vector<std::string>> then, CallOptions options = {});
ZEB_EXPORT PendingCall openDomain(const std::shared_ptr<IZebxServer>& server,
                                  const std::string& name, Then<std::shared_ptr<IDomain>> then,
                                  CallOptions options = {});
ZEB_EXPORT PendingCall revision(const std::shared_ptr<IZebxServer>& server,
                                Then<RevisionMark> then, CallOptions options = {});
ZEB_EXPORT PendingCall status(const std::shared_ptr<IZebxServer>& server,
                              Then<ServerStatus> then, CallOptions options = {});
ZEB_EXPORT PendingCall schema(const std::shared_ptr<IZebxServer>& server, Then<std::string> then,
                              CallOptions options = {});
ZEB_EXPORT PendingCall check(const std::shared_ptr<IZebxServer>& server, Then<CheckReport> then,
                             CallOptions options = {});
ZEB_EXPORT PendingCall watchSet(const std::shared_ptr<IZebxServer>& server,
                                Then<std::shared_ptr<IWatchSet>> then, CallOptions options = {});

// IDomain
ZEB_EXPORT PendingCall listKeys(const std::shared_ptr<IDomain>& domain,
                                Then<std::vector<std::string>> then, CallOptions options = {});
ZEB_EXPORT PendingCall read(const std::shared_ptr<IDomain>& domain,
                            const std::vector<std::string>& keys, Then<Snapshot> then,
                            CallOptions options = {});
ZEB_EXPORT PendingCall readTyped(const std::shared_ptr<IDomain>& domain,
                                 const std::vector<std::string>& keys, Then<TypedSnapshot> then,
                                 CallOptions options = {});
ZEB_EXPORT PendingCall write(const std::shared_ptr<IDomain>& domain,
                             const std::vector<zeb::SettingItem>& items, Then<Revision> then,
                             CallOptions options = {});
ZEB_EXPORT PendingCall remove(const std::shared_ptr<IDomain>& domain,
                              const std::vector<std::string>& keys, Then<RemoveResult> then,
                              CallOptions options = {});
ZEB_EXPORT PendingCall replace(const std::shared_ptr<IDomain>& domain,
                               const std::vector<zeb::SettingItem>& items, Then<Revision> then,
                               CallOptions options = {});
ZEB_EXPORT PendingCall revision(const std::shared_ptr<IDomain>& domain, Then<RevisionMark> then,
                                CallOptions options = {});
// The call parks at the server until a change or the request's hold; its
// deadline must be longer than that hold.
ZEB_EXPORT PendingCall watch(const std::shared_ptr<IDomain>& domain, const WatchRequest& request,
                             Then<WatchBatch> then, CallOptions options = {});
ZEB_EXPORT PendingCall load(const std::shared_ptr<IDomain>& domain, bool replace,
                            Then<std::shared_ptr<ILoad>> then, CallOptions options = {});
ZEB_EXPORT PendingCall describe(const std::shared_ptr<IDomain>& domain,
                                const std::vector<std::string>& keys,
                                Then<std::vector<KeyDescription>> then, CallOptions options = {});

// ILoad
ZEB_EXPORT PendingCall add(const std::shared_ptr<ILoad>& load,
                           const std::vector<zeb::SettingItem>& items, Then<void> then,
                           CallOptions options = {});
ZEB_EXPORT PendingCall commit(const std::shared_ptr<ILoad>& load, Then<Revision> then,
                              CallOptions options = {});

// IWatchSet
ZEB_EXPORT PendingCall add(const std::shared_ptr<IWatchSet>& set,
                           const std::vector<WatchSetEntry>& entries, Then<void> then,
                           CallOptions options = {});
ZEB_EXPORT PendingCall remove(const std::shared_ptr<IWatchSet>& set,
                              const std::vector<uint64_t>& tags, Then<void> then,
                              CallOptions options = {});
// Parks at the server for up to `hold_ms`; the deadline must be longer.
ZEB_EXPORT PendingCall next(const std::shared_ptr<IWatchSet>& set, uint32_t hold_ms,
                            Then<WatchSetBatch> then, CallOptions options = {});

}  // namespace brel::iface::zebx::async

#endif  // ZEB_ZEBX_ASYNC_H
