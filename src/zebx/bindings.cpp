// The method tables of the extended module's interfaces: what a stub
// serves, by method id.
//
// These are the only places where the library calls an implementation's
// virtual functions. A method of an addition goes through Offered with its
// feature, so that it reaches only implementations whose headers declared
// it (RegisterServer's level); a method of a later addition to ILoad (or to
// any interface that came with an addition) likewise names its own feature.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zebx/bulk_serve.h"
#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/proxies.h"
#include "zebx/server_level.h"

namespace brel::shelf::vorn {

namespace identity = brel::iface::identity;

namespace {

// The root query: the root object itself, with the base's version and
// checksum, which every client of this major version requires; what this
// server adds to the base, the level query tells (protocol.h).
StreamPtr ServeRootQuery(const std::shared_ptr<zebx::IZebxServer>& root, ServerCall& call) {
  call.Read<>();
  return call.Answer(Result<zebx::detail::RootInfo>(
      zebx::detail::RootInfo{root, zebx::detail::kBaseVersion, zebx::detail::kBaseChecksum}));
}

// The level query: what the implementation registered for this connection
// serves (the additions its headers declared), with the version of the last.
StreamPtr ServeLevel(const std::shared_ptr<zebx::IZebxServer>&, ServerCall& call) {
  call.Read<>();
  return call.Answer(Result<zebx::ServerLevel>(zebx::detail::KeptLevel(call.connection())));
}

// A method of an addition (`kFeature`, a name of kAdditions): served only
// where the registered implementation offers it. An implementation compiled
// with headers older than the addition has no slot for its virtual
// functions, and calling one would call past the end of its vtable; a
// client that asked the level sends no such call, so this refuses the
// calls of clients that did not ask, with the reason a client would give.
template <typename I, const char* kFeature,
          StreamPtr (*kServe)(const std::shared_ptr<I>&, ServerCall&)>
StreamPtr Offered(const std::shared_ptr<I>& implementation, ServerCall& call) {
  if (auto refused = zebx::detail::Unoffered(call.connection(), kFeature)) {
    return call.Refuse(refused->outcome.reason);
  }
  return kServe(implementation, call);
}

}  // namespace

const InterfaceInfo& InterfaceBinding<zebx::IZebxServer>::Info() {
  static const InterfaceInfo info{identity::kZebxModuleName, identity::kZebxServerInterfaceName,
                                  zebx::detail::kZebxServerRelease};
  return info;
}

const std::vector<Method<zebx::IZebxServer>>& InterfaceBinding<zebx::IZebxServer>::Methods() {
  using zebx::IZebxServer;
  static const std::vector<Method<IZebxServer>> methods = {
      {zebx::detail::kRootQuery, "root query", &ServeRootQuery},
      {zebx::detail::kListDomains, "listDomains", &Served<&IZebxServer::listDomains>},
      {zebx::detail::kOpenDomain, "openDomain", &Served<&IZebxServer::openDomain>},
      {zebx::detail::kRevision, "revision", &Served<&IZebxServer::revision>},
      {zebx::detail::kQueryLevel, "level", &ServeLevel},
      // kHomes (1.2.0)
      {zebx::detail::kStatus, "status", &Offered<IZebxServer, zebx::kHomes, &Served<&IZebxServer::status>>},
      // kTypedSchema (1.3.0)
      {zebx::detail::kSchema, "schema", &Offered<IZebxServer, zebx::kTypedSchema, &Served<&IZebxServer::schema>>},
      {zebx::detail::kCheck, "check", &Offered<IZebxServer, zebx::kTypedSchema, &Served<&IZebxServer::check>>},
      // kWatchSet (1.5.0)
      {zebx::detail::kOpenWatchSet, "watchSet",
       &Offered<IZebxServer, zebx::kWatchSet, &Served<&IZebxServer::watchSet>>},
  };
  return methods;
}

std::shared_ptr<IProxy> InterfaceBinding<zebx::IZebxServer>::MakeProxy(int32_t id,
                                                                       ConnectionPtr connection) {
  // The connection came in by value and is moved on, so the proxy takes over this reference.
  return std::make_shared<zebx::ZebxServerProxy>(id, std::move(connection));
}

const InterfaceInfo& InterfaceBinding<zebx::IDomain>::Info() {
  static const InterfaceInfo info{identity::kZebxModuleName, identity::kDomainInterfaceName,
                                  zebx::detail::kDomainRelease};
  return info;
}

const std::vector<Method<zebx::IDomain>>& InterfaceBinding<zebx::IDomain>::Methods() {
  using zebx::IDomain;
  static const std::vector<Method<IDomain>> methods = {
      {zebx::detail::kListKeys, "listKeys", &Served<&IDomain::listKeys>},
      {zebx::detail::kRead, "read", &Served<&IDomain::read>},
      {zebx::detail::kWrite, "write", &Served<&IDomain::write>},
      {zebx::detail::kRemove, "remove", &Served<&IDomain::remove>},
      {zebx::detail::kReplace, "replace", &Served<&IDomain::replace>},
      {zebx::detail::kWatch, "watch", &ServedLater<&IDomain::startWatch>},
      // kLoadInParts (1.1.0)
      {zebx::detail::kLoad, "load", &Offered<IDomain, zebx::kLoadInParts, &Served<&IDomain::load>>},
      // kHomes (1.2.0)
      {zebx::detail::kDomainRevision, "revision",
       &Offered<IDomain, zebx::kHomes, &Served<&IDomain::revision>>},
      // kTypedSchema (1.3.0)
      {zebx::detail::kReadTyped, "readTyped",
       &Offered<IDomain, zebx::kTypedSchema, &Served<&IDomain::readTyped>>},
      {zebx::detail::kDescribe, "describe",
       &Offered<IDomain, zebx::kTypedSchema, &Served<&IDomain::describe>>},
      // kBulk (1.4.0)
      {zebx::detail::kWriteItems, "writeItems",
       &Offered<IDomain, zebx::kBulk, &zebx::detail::ServeWriteItems>},
      {zebx::detail::kReplaceItems, "replaceItems",
       &Offered<IDomain, zebx::kBulk, &zebx::detail::ServeReplaceItems>},
      {zebx::detail::kReadItems, "readItems",
       &Offered<IDomain, zebx::kBulk, &zebx::detail::ServeReadItems>},
  };
  return methods;
}

std::shared_ptr<IProxy> InterfaceBinding<zebx::IDomain>::MakeProxy(int32_t id,
                                                                   ConnectionPtr connection) {
  return std::make_shared<zebx::DomainProxy>(id, std::move(connection));
}

const InterfaceInfo& InterfaceBinding<zebx::ILoad>::Info() {
  static const InterfaceInfo info{identity::kZebxModuleName, identity::kLoadInterfaceName,
                                  zebx::detail::kLoadRelease};
  return info;
}

const std::vector<Method<zebx::ILoad>>& InterfaceBinding<zebx::ILoad>::Methods() {
  using zebx::ILoad;
  // All of ILoad came with kLoadInParts: only an implementation that offers
  // it hands one out.
  static const std::vector<Method<ILoad>> methods = {
      {zebx::detail::kLoadAdd, "add", &Served<&ILoad::add>},
      {zebx::detail::kLoadCommit, "commit", &Served<&ILoad::commit>},
  };
  return methods;
}

std::shared_ptr<IProxy> InterfaceBinding<zebx::ILoad>::MakeProxy(int32_t id,
                                                                 ConnectionPtr connection) {
  return std::make_shared<zebx::LoadProxy>(id, std::move(connection));
}

const InterfaceInfo& InterfaceBinding<zebx::IWatchSet>::Info() {
  static const InterfaceInfo info{identity::kZebxModuleName, identity::kWatchSetInterfaceName,
                                  zebx::detail::kWatchSetRelease};
  return info;
}

const std::vector<Method<zebx::IWatchSet>>& InterfaceBinding<zebx::IWatchSet>::Methods() {
  using zebx::IWatchSet;
  // All of IWatchSet came with kWatchSet: only an implementation that offers
  // it hands one out.
  static const std::vector<Method<IWatchSet>> methods = {
      {zebx::detail::kWatchSetAdd, "add", &Served<&IWatchSet::add>},
      {zebx::detail::kWatchSetRemove, "remove", &Served<&IWatchSet::remove>},
      {zebx::detail::kWatchSetNext, "next", &ServedLater<&IWatchSet::startNext>},
  };
  return methods;
}

std::shared_ptr<IProxy> InterfaceBinding<zebx::IWatchSet>::MakeProxy(int32_t id,
                                                                     ConnectionPtr connection) {
  return std::make_shared<zebx::WatchSetProxy>(id, std::move(connection));
}

}  // namespace brel::shelf::vorn
