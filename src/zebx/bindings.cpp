// The method tables of the extended module's two interfaces: what a stub
// serves, by method id.

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The level query: this library's version and every addition it serves.
StreamPtr ServeLevel(const std::shared_ptr<zebx::IZebxServer>&, ServerCall& call) {
  call.Read<>();
  return call.Answer(Result<zebx::ServerLevel>(zebx::detail::OwnLevel()));
}

// A read in the typed form: the same implementation's read, every entry
// written with its source.
StreamPtr ServeTypedRead(const std::shared_ptr<zebx::IDomain>& domain, ServerCall& call) {
  auto [keys] = call.Read<std::vector<std::string>>();
  Result<zebx::Snapshot> snapshot = domain->read(keys);
  if (!snapshot) return call.Answer(Result<zebx::detail::TypedSnapshot>(Failed{snapshot.outcome()}));
  return call.Answer(
      Result<zebx::detail::TypedSnapshot>(zebx::detail::TypedSnapshot{std::move(*snapshot)}));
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
      {zebx::detail::kStatus, "status", &Served<&IZebxServer::status>},
      {zebx::detail::kSchema, "schema", &Served<&IZebxServer::schema>},
      {zebx::detail::kCheck, "check", &Served<&IZebxServer::check>},
  };
  return methods;
}

std::shared_ptr<IProxy> InterfaceBinding<zebx::IZebxServer>::MakeProxy(int32_t id,
                                                                       ConnectionPtr connection) {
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
      {zebx::detail::kLoad, "load", &Served<&IDomain::load>},
      {zebx::detail::kDomainRevision, "revision", &Served<&IDomain::revision>},
      {zebx::detail::kReadTyped, "read", &ServeTypedRead},
      {zebx::detail::kDescribe, "describe", &Served<&IDomain::describe>},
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

}  // namespace brel::shelf::vorn
