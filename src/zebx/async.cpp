// The extended operations' forms that return at once (zeb/zebx_async.h):
// each is the blocking proxy's call sent through the runtime's asynchronous
// path, with the same checks of the server's level and of its answers.
#include "zeb/zebx_async.h"

#include <optional>
#include <utility>

#include "vorn/binding.h"
#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/server_level.h"
#include "zebx/typed_read.h"

namespace brel::iface::zebx::async {

namespace {

namespace vorn = brel::shelf::vorn;

// Completes `then` with `failure` on the connection's loop, as a call that
// could not be sent.
template <typename R>
PendingCall FailLater(const vorn::ConnectionPtr& connection, const CallOptions& options,
                      vorn::Failed failure, Then<R> then) {
  // The null stream gives SendAsync no request to send; it is used only to get a callback on the
  // loop. The callback ignores the outcome it is handed and passes on the stored `failure`, so the
  // caller reads the reason of the refusal and not that of the empty send.
  return vorn::SendAsync(connection, nullptr, options,
                         [failure = std::move(failure), then = std::move(then)](
                             vorn::StreamPtr, const vorn::CallOutcome&) { then(failure); });
}

// Sends `method` of `object` with `args` when `object` is a proxy of the
// interface's module, past the server's level check of `feature` (null: the
// base); for an object of this process, `then(local())` at once.
template <typename R, typename Interface, typename Local, typename... A>
PendingCall Send(const std::shared_ptr<Interface>& object, const char* feature, int32_t method,
                 const CallOptions& options, Then<R> then, Local local, const A&... args) {
  // A dynamic_cast of a null pointer gives null, so an empty `object` and one of this process both
  // enter the branch below; the test there must part them before local() dereferences the object.
  auto* proxy = dynamic_cast<vorn::ProxyBase*>(object.get());
  if (proxy == nullptr) {
    if (!object) {
      then(vorn::Failed{vorn::CallOutcome{vorn::CallStatus::kNotSent, "there is no object", 0}});
    } else {
      // `local` is called before Send returns and is never stored, which is what lets the lambdas
      // passed in below capture their parameters by reference. It is the blocking method, run on
      // the caller's thread, and `then` runs on the same stack, so a caller must not hold a lock
      // that `then` takes. `options` plays no part on this path.
      then(local());
    }
    return PendingCall();
  }
  const vorn::ConnectionPtr& connection = proxy->connection();
  if (feature != nullptr) {
    if (std::optional<vorn::Failed> refused = detail::Unoffered(connection, feature)) {
      // The refusal takes the way of FailLater, so that for a proxy `then` runs on the
      // connection's loop even when the method itself is not sent.
      return FailLater<R>(connection, options, std::move(*refused), std::move(then));
    }
  }
  const vorn::InterfaceInfo& info = vorn::InterfaceBinding<Interface>::Info();
  // `Interface`, deduced from the type of `object`, picks the binding and so the module and name
  // used for the call. `method` is a bare number that Send does not check against the interface,
  // so it must be an id from that interface's own method table.
  return vorn::detail::TypedCallAsync<R>(
      connection,
      vorn::detail::CallTarget{proxy->object_id(), connection->GetModuleId(info.module), method,
                               info.name},
      options, std::move(then), args...);
}

// An answer that must name an object: none is a refusal with `what`.
template <typename T>
Then<std::shared_ptr<T>> ObjectNamed(std::string what, Then<std::shared_ptr<T>> then) {
  // A failed result goes on with its own outcome; only a success holding a null pointer becomes a
  // refusal, so a callback that sees ok() may dereference the object. Send runs the wrapped
  // callback for local objects too, so a null from a local openDomain("a") also reads: the server
  // answered no object for domain "a".
  return [what = std::move(what), then = std::move(then)](Result<std::shared_ptr<T>> object) {
    if (object.ok() && !*object) {
      then(vorn::Refuse("the server answered no " + what));
      return;
    }
    then(std::move(object));
  };
}

}  // namespace

PendingCall listDomains(const std::shared_ptr<IZebxServer>& server,
                        Then<std::vector<std::string>> then, CallOptions options) {
  return Send<std::vector<std::string>>(server, nullptr, detail::kListDomains, options,
                                        std::move(then), [&] { return server->listDomains(); });
}

PendingCall openDomain(const std::shared_ptr<IZebxServer>& server, const std::string& name,
                       Then<std::shared_ptr<IDomain>> then, CallOptions options) {
  return Send<std::shared_ptr<IDomain>>(
      server, nullptr, detail::kOpenDomain, options,
      ObjectNamed<IDomain>("object for domain \"" + name + "\"", std::move(then)),
      [&] { return server->openDomain(name); }, name);
}

PendingCall revision(const std::shared_ptr<IZebxServer>& server, Then<RevisionMark> then,
                     CallOptions options) {
  // The server's revision belongs to the base and needs no level check, while the overload for a
  // domain asks for kHomes; the method tables in bindings.cpp draw the same line.
  return Send<RevisionMark>(server, nullptr, detail::kRevision, options, std::move(then),
                            [&] { return server->revision(); });
}

PendingCall status(const std::shared_ptr<IZebxServer>& server, Then<ServerStatus> then,
                   CallOptions options) {
  // The feature has to agree with the one the method table gives Offered for the same id. With
  // null here the call would go out to an implementation without kHomes, only to come back
  // refused.
  return Send<ServerStatus>(server, kHomes, detail::kStatus, options, std::move(then),
                            [&] { return server->status(); });
}

PendingCall schema(const std::shared_ptr<IZebxServer>& server, Then<std::string> then,
                   CallOptions options) {
  return Send<std::string>(server, kTypedSchema, detail::kSchema, options, std::move(then),
                           [&] { return server->schema(); });
}

PendingCall check(const std::shared_ptr<IZebxServer>& server, Then<CheckReport> then,
                  CallOptions options) {
  return Send<CheckReport>(server, kTypedSchema, detail::kCheck, options, std::move(then),
                           [&] { return server->check(); });
}

PendingCall watchSet(const std::shared_ptr<IZebxServer>& server,
                     Then<std::shared_ptr<IWatchSet>> then, CallOptions options) {
  return Send<std::shared_ptr<IWatchSet>>(server, kWatchSet, detail::kOpenWatchSet, options,
                                          ObjectNamed<IWatchSet>("watch set", std::move(then)),
                                          [&] { return server->watchSet(); });
}

PendingCall listKeys(const std::shared_ptr<IDomain>& domain, Then<std::vector<std::string>> then,
                     CallOptions options) {
  return Send<std::vector<std::string>>(domain, nullptr, detail::kListKeys, options,
                                        std::move(then), [&] { return domain->listKeys(); });
}

PendingCall read(const std::shared_ptr<IDomain>& domain, const std::vector<std::string>& keys,
                 Then<Snapshot> then, CallOptions options) {
  return Send<Snapshot>(domain, nullptr, detail::kRead, options, std::move(then),
                        [&] { return domain->read(keys); }, keys);
}

PendingCall readTyped(const std::shared_ptr<IDomain>& domain, const std::vector<std::string>& keys,
                      Then<TypedSnapshot> then, CallOptions options) {
  // The level is looked at before Send does so, because Send would turn an older server into a
  // refusal where this operation can fall back on read. A null or local `domain` gives no proxy
  // and goes on to Send, which handles both.
  auto* proxy = dynamic_cast<vorn::ProxyBase*>(domain.get());
  if (proxy != nullptr && detail::Unoffered(proxy->connection(), kTypedSchema)) {
    // An older server has no defaults: every entry it answers is stored.
    return read(
        domain, keys,
        [then = std::move(then)](Result<Snapshot> snapshot) {
          // The two Result types differ, so a failed read is rebuilt from its outcome, which keeps
          // its status and reason for the caller.
          if (!snapshot) {
            then(vorn::Failed{snapshot.outcome()});
            return;
          }
          then(detail::AllStored(std::move(*snapshot)));
        },
        options);
  }
  return Send<TypedSnapshot>(domain, nullptr, detail::kReadTyped, options, std::move(then),
                             [&] { return domain->readTyped(keys); }, keys);
}

PendingCall write(const std::shared_ptr<IDomain>& domain, const std::vector<zeb::SettingItem>& items,
                  Then<Revision> then, CallOptions options) {
  return Send<Revision>(domain, nullptr, detail::kWrite, options, std::move(then),
                        [&] { return domain->write(items); }, items);
}

PendingCall remove(const std::shared_ptr<IDomain>& domain, const std::vector<std::string>& keys,
                   Then<RemoveResult> then, CallOptions options) {
  return Send<RemoveResult>(domain, nullptr, detail::kRemove, options, std::move(then),
                            [&] { return domain->remove(keys); }, keys);
}

PendingCall replace(const std::shared_ptr<IDomain>& domain,
                    const std::vector<zeb::SettingItem>& items, Then<Revision> then,
                    CallOptions options) {
  // The argument and answer types are the same as for write, so only the method id and the local
  // call keep the two apart; a mix-up of either would still compile.
  return Send<Revision>(domain, nullptr, detail::kReplace, options, std::move(then),
                        [&] { return domain->replace(items); }, items);
}

PendingCall revision(const std::shared_ptr<IDomain>& domain, Then<RevisionMark> then,
                     CallOptions options) {
  return Send<RevisionMark>(domain, kHomes, detail::kDomainRevision, options, std::move(then),
                            [&] { return domain->revision(); });
}

PendingCall watch(const std::shared_ptr<IDomain>& domain, const WatchRequest& request,
                  Then<WatchBatch> then, CallOptions options) {
  // The method table serves this id through ServedLater, so a remote answer may come long after
  // this function has returned. A local domain's watch is called directly and holds the caller's
  // thread until it returns.
  return Send<WatchBatch>(domain, nullptr, detail::kWatch, options, std::move(then),
                          [&] { return domain->watch(request); }, request);
}

PendingCall load(const std::shared_ptr<IDomain>& domain, bool replace,
                 Then<std::shared_ptr<ILoad>> then, CallOptions options) {
  // The level is checked here, at the opening. add and commit on the load pass null instead, since
  // only an implementation that offers kLoadInParts hands out such an object.
  return Send<std::shared_ptr<ILoad>>(domain, kLoadInParts, detail::kLoad, options,
                                      ObjectNamed<ILoad>("load object", std::move(then)),
                                      [&] { return domain->load(replace); }, replace);
}

PendingCall describe(const std::shared_ptr<IDomain>& domain, const std::vector<std::string>& keys,
                     Then<std::vector<KeyDescription>> then, CallOptions options) {
  return Send<std::vector<KeyDescription>>(domain, kTypedSchema, detail::kDescribe, options,
                                           std::move(then), [&] { return domain->describe(keys); },
                                           keys);
}

PendingCall add(const std::shared_ptr<ILoad>& load, const std::vector<zeb::SettingItem>& items,
                Then<void> then, CallOptions options) {
  return Send<void>(load, nullptr, detail::kLoadAdd, options, std::move(then),
                    [&] { return load->add(items); }, items);
}

PendingCall commit(const std::shared_ptr<ILoad>& load, Then<Revision> then, CallOptions options) {
  return Send<Revision>(load, nullptr, detail::kLoadCommit, options, std::move(then),
                        [&] { return load->commit(); });
}

PendingCall add(const std::shared_ptr<IWatchSet>& set, const std::vector<WatchSetEntry>& entries,
                Then<void> then, CallOptions options) {
  // No feature is named for the methods of a watch set, because opening one has already required
  // kWatchSet.
  return Send<void>(set, nullptr, detail::kWatchSetAdd, options, std::move(then),
                    [&] { return set->add(entries); }, entries);
}

PendingCall remove(const std::shared_ptr<IWatchSet>& set, const std::vector<uint64_t>& tags,
                   Then<void> then, CallOptions options) {
  return Send<void>(set, nullptr, detail::kWatchSetRemove, options, std::move(then),
                    [&] { return set->remove(tags); }, tags);
}

PendingCall next(const std::shared_ptr<IWatchSet>& set, uint32_t hold_ms, Then<WatchSetBatch> then,
                 CallOptions options) {
  // `hold_ms` is an argument of the method, sent with the request, and is separate from `options`,
  // which apply to the call. For a local set the blocking next runs on the caller's thread.
  return Send<WatchSetBatch>(set, nullptr, detail::kWatchSetNext, options, std::move(then),
                             [&] { return set->next(hold_ms); }, hold_ms);
}

}  // namespace brel::iface::zebx::async
