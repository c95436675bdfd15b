/*
 * Turns calls on the extended interface into requests over the runtime, each method pairing a
 * method number with its arguments and a result type that says how the answer is decoded. The root
 * proxy hands out domain and watch set proxies, and a domain proxy hands out load proxies. Base
 * methods go straight out, while additions first ask Unoffered for the level kept for this
 * connection, so that level has to be kept before they are used. The proxies here hold no state
 * beyond what ProxyBase gives them.
 */
#include "zebx/proxies.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/server_level.h"
#include "zebx/typed_read.h"

namespace brel::iface::zebx {

using brel::shelf::vorn::ConnectionPtr;
using brel::shelf::vorn::InterfaceBinding;

ZebxServerProxy::ZebxServerProxy(int32_t objectId, ConnectionPtr connection)
    : ProxyBase(InterfaceBinding<IZebxServer>::Info(), objectId, std::move(connection)) {}

Result<std::vector<std::string>> ZebxServerProxy::listDomains() {
  return Call<std::vector<std::string>>(detail::kListDomains);
}

Result<std::shared_ptr<IDomain>> ZebxServerProxy::openDomain(const std::string& name) {
  Result<std::shared_ptr<IDomain>> domain = Call<std::shared_ptr<IDomain>>(detail::kOpenDomain, name);
  // A call can succeed and still carry a null pointer, which becomes a failure here so that a
  // caller may dereference any result that is ok. The ok test comes first because there is a
  // pointer to look at only after success.
  if (domain.ok() && !*domain) {
    return brel::shelf::vorn::Refuse("the server answered no object for domain \"" + name + "\"");
  }
  return domain;
}

Result<RevisionMark> ZebxServerProxy::revision() { return Call<RevisionMark>(detail::kRevision); }

// Goes out without an Unoffered check, unlike the other additions: its answer is what the kept
// level is made from, so a check would find the base and refuse it.
Result<ServerLevel> ZebxServerProxy::queryLevel() { return Call<ServerLevel>(detail::kQueryLevel); }
Result<ServerStatus> ZebxServerProxy::status() {
  // The refusal converts to the result type and returns before anything is sent. With a server
  // kept as 1.1.0, a call needing kHomes (1.2.0) ends here with kNotSent.
  if (auto refused = detail::Unoffered(connection(), kHomes)) return std::move(*refused);
  return Call<ServerStatus>(detail::kStatus);
}

Result<std::string> ZebxServerProxy::schema() {
  if (auto refused = detail::Unoffered(connection(), kTypedSchema)) return *refused;
  return Call<std::string>(detail::kSchema);
}

Result<CheckReport> ZebxServerProxy::check() {
  if (auto refused = detail::Unoffered(connection(), kTypedSchema)) return *refused;
  return Call<CheckReport>(detail::kCheck);
}

Result<std::shared_ptr<IWatchSet>> ZebxServerProxy::watchSet() {
  if (auto refused = detail::Unoffered(connection(), kWatchSet)) return std::move(*refused);
  Result<std::shared_ptr<IWatchSet>> set = Call<std::shared_ptr<IWatchSet>>(detail::kOpenWatchSet);
  // As in openDomain, an ok result promises a usable object.
  if (set.ok() && !*set) return brel::shelf::vorn::Refuse("the server answered no watch set");
  return set;
}

DomainProxy::DomainProxy(int32_t objectId, ConnectionPtr connection)
    : ProxyBase(InterfaceBinding<IDomain>::Info(), objectId, std::move(connection)) {}

Result<std::vector<std::string>> DomainProxy::listKeys() {
  return Call<std::vector<std::string>>(detail::kListKeys);
}

// An older server has no defaults: every entry it answers is stored, as the
// plain form leaves it.
Result<Snapshot> DomainProxy::read(const std::vector<std::string>& keys) {
  return Call<Snapshot>(detail::kRead, keys);
}

Result<TypedSnapshot> DomainProxy::readTyped(const std::vector<std::string>& keys) {
  // Falls back where the other guarded calls refuse: the refusal is dropped and the base's read is
  // sent, so typed reads work against any server level, with every entry reported as stored.
  if (detail::Unoffered(connection(), kTypedSchema)) {
    Result<Snapshot> snapshot = read(keys);
    // The two results differ in type, so the failure is rebuilt from its outcome, which keeps the
    // status and the text.
    if (!snapshot) return brel::shelf::vorn::Failed{snapshot.outcome()};
    return detail::AllStored(std::move(*snapshot));
  }
  return Call<TypedSnapshot>(detail::kReadTyped, keys);
}

Result<Revision> DomainProxy::write(const std::vector<zeb::SettingItem>& items) {
  return Call<Revision>(detail::kWrite, items);
}

Result<RemoveResult> DomainProxy::remove(const std::vector<std::string>& keys) {
  return Call<RemoveResult>(detail::kRemove, keys);
}

Result<Revision> DomainProxy::replace(const std::vector<zeb::SettingItem>& items) {
  return Call<Revision>(detail::kReplace, items);
}

Result<RevisionMark> DomainProxy::revision() {
  // A domain's own revision is an addition, although the root's revision belongs to the base. A
  // 1.0.0 server therefore answers the root's and is never sent this one.
  if (auto refused = detail::Unoffered(connection(), kHomes)) return std::move(*refused);
  return Call<RevisionMark>(detail::kDomainRevision);
}

Result<WatchBatch> DomainProxy::watch(const WatchRequest& request) {
  return Call<WatchBatch>(detail::kWatch, request);
}

Result<std::shared_ptr<ILoad>> DomainProxy::load(bool replace) {
  // This check covers the whole load: add and commit run on the object returned here and do not
  // ask again.
  if (auto refused = detail::Unoffered(connection(), kLoadInParts)) return std::move(*refused);
  // The replace flag travels with the opening call; commit carries no arguments.
  Result<std::shared_ptr<ILoad>> load = Call<std::shared_ptr<ILoad>>(detail::kLoad, replace);
  if (load.ok() && !*load) return brel::shelf::vorn::Refuse("the server answered no load object");
  return load;
}

LoadProxy::LoadProxy(int32_t objectId, ConnectionPtr connection)
    : ProxyBase(InterfaceBinding<ILoad>::Info(), objectId, std::move(connection)) {}

Result<void> LoadProxy::add(const std::vector<zeb::SettingItem>& items) {
  return Call<void>(detail::kLoadAdd, items);
}

Result<Revision> LoadProxy::commit() { return Call<Revision>(detail::kLoadCommit); }

Result<std::vector<KeyDescription>> DomainProxy::describe(const std::vector<std::string>& keys) {
  if (auto refused = detail::Unoffered(connection(), kTypedSchema)) return *refused;
  return Call<std::vector<KeyDescription>>(detail::kDescribe, keys);
}

WatchSetProxy::WatchSetProxy(int32_t objectId, ConnectionPtr connection)
    : ProxyBase(InterfaceBinding<IWatchSet>::Info(), objectId, std::move(connection)) {}

// No level check is needed, as the set was obtained through watchSet, which made it.
Result<void> WatchSetProxy::add(const std::vector<WatchSetEntry>& entries) {
  return Call<void>(detail::kWatchSetAdd, entries);
}

Result<void> WatchSetProxy::remove(const std::vector<uint64_t>& tags) {
  return Call<void>(detail::kWatchSetRemove, tags);
}

// The hold time is only passed on to the server; nothing is timed on this side.
Result<WatchSetBatch> WatchSetProxy::next(uint32_t hold_ms) {
  return Call<WatchSetBatch>(detail::kWatchSetNext, hold_ms);
}

}  // namespace brel::iface::zebx
