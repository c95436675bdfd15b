#ifndef ZEB_TESTS_SUPPORT_RELEASED_ZEBX_H
#define ZEB_TESTS_SUPPORT_RELEASED_ZEBX_H

// The extended module as libzebx 1.0.0 speaks it, for the tests of peers of
// another age: its server (the 1.0.0 method tables) and its client (the
// 1.0.0 connect, root query check and methods), written from the wire with
// literal method numbers, so that a renumbered or reshaped method of today's
// library fails against them instead of agreeing with itself. The byte forms
// of arguments and answers are the shared codecs', which the golden wire
// table pins.
//
// ReleasedZebxServer::Publish serves an IZebxServer with the base's tables
// (methods 0-11, no level query) beside the zeb registration of this
// process; given a level, it also answers a level query with it, as a later
// server would. ReleasedZebxClient connects and checks the root query as
// 1.0.0's Connect does; its root and domains are IZebxServer and IDomain
// objects whose every operation is one call by 1.0.0's number, and whose
// release goes out when they do, as 1.0.0's proxies do.
//
// Threads: as the runtime's connectors and connections.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity/identity.h"
#include "vorn/binding.h"
#include "vorn/connector.h"
#include "zeb/zebx.h"
#include "zebx/codecs.h"

namespace zeb_test {

namespace zebx_1_0 {

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;

inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kChecksum[] = "37C30C4D709C85ADEC60EADAFCA1FD43";

// Its method numbers, written out again rather than taken from protocol.h:
// they are what a released client sends, whatever today's table says.
enum : int32_t {
  kRootQuery = 0,
  kServerRelease = 1,
  kListDomains = 2,
  kOpenDomain = 3,
  kRevision = 4,
  kDomainRelease = 5,
  kListKeys = 6,
  kRead = 7,
  kWrite = 8,
  kRemove = 9,
  kReplace = 10,
  kWatch = 11,
};
// The level query of later servers.
inline constexpr int32_t kQueryLevel = 16;

// Its root query answer, with the root as the object id it travels as.
struct RootAnswer {
  int32_t root = -1;
  std::string version;
  std::string checksum;
};

inline const vorn::InterfaceInfo& ServerInfo() {
  static const vorn::InterfaceInfo info{"zebx", "ZebxServer", kServerRelease};
  return info;
}
inline const vorn::InterfaceInfo& DomainInfo() {
  static const vorn::InterfaceInfo info{"zebx", "Domain", kDomainRelease};
  return info;
}

}  // namespace zebx_1_0
}  // namespace zeb_test

namespace brel::shelf::vorn {
template <>
struct Codec<zeb_test::zebx_1_0::RootAnswer>
    : FieldsCodec<zeb_test::zebx_1_0::RootAnswer, &zeb_test::zebx_1_0::RootAnswer::root,
                  &zeb_test::zebx_1_0::RootAnswer::version,
                  &zeb_test::zebx_1_0::RootAnswer::checksum> {};
}  // namespace brel::shelf::vorn

namespace zeb_test {
namespace zebx_1_0 {

// The root, and the level a later server answers (none for 1.0.0's).
class LevelledRoot final : public zebx::IZebxServer {
 public:
  LevelledRoot(std::shared_ptr<zebx::IZebxServer> inner, std::optional<zebx::ServerLevel> level)
      : inner_(std::move(inner)), level_(std::move(level)) {}
  zebx::Result<std::vector<std::string>> listDomains() override { return inner_->listDomains(); }
  zebx::Result<std::shared_ptr<zebx::IDomain>> openDomain(const std::string& name) override {
    return inner_->openDomain(name);
  }
  zebx::Result<zebx::RevisionMark> revision() override { return inner_->revision(); }
  const std::optional<zebx::ServerLevel>& level() const { return level_; }

 private:
  const std::shared_ptr<zebx::IZebxServer> inner_;
  const std::optional<zebx::ServerLevel> level_;
};

// 1.0.0's table of the root, or with a level query as well.
const std::vector<vorn::Method<zebx::IZebxServer>>& ServerMethods(bool with_level);
inline const std::vector<vorn::Method<zebx::IZebxServer>>& ServerMethodsOf(
    const zebx::IZebxServer& root) {
  const auto* levelled = dynamic_cast<const LevelledRoot*>(&root);
  return ServerMethods(levelled != nullptr && levelled->level());
}

// The object id of `object` on the server end `connection`, its stub made
// with `methods`.
template <typename I>
int32_t Published(const vorn::ConnectionPtr& connection, std::shared_ptr<I> object,
                  const vorn::InterfaceInfo& info, const std::vector<vorn::Method<I>>& methods) {
  std::shared_ptr<vorn::IStub> stub = connection->GetOrCreateStub(
      object.get(), info.name,
      [&info, &methods, object](void* address, int32_t id, vorn::ConnectionPtr c) {
        return std::make_shared<vorn::Stub<I>>(info, methods, address, id, std::move(c), object);
      });
  return stub ? stub->GetObjectId() : -1;
}

inline const std::vector<vorn::Method<zebx::IDomain>>& DomainMethods() {
  using zebx::IDomain;
  static const std::vector<vorn::Method<IDomain>> methods = {
      {kListKeys, "listKeys", &vorn::Served<&IDomain::listKeys>},
      {kRead, "read", &vorn::Served<&IDomain::read>},
      {kWrite, "write", &vorn::Served<&IDomain::write>},
      {kRemove, "remove", &vorn::Served<&IDomain::remove>},
      {kReplace, "replace", &vorn::Served<&IDomain::replace>},
      {kWatch, "watch", &vorn::ServedLater<&IDomain::startWatch>},
  };
  return methods;
}

inline vorn::StreamPtr ServeRootQuery(const std::shared_ptr<zebx::IZebxServer>& root,
                                      vorn::ServerCall& call) {
  call.Read<>();
  const int32_t id = Published(call.connection(), root, ServerInfo(), ServerMethodsOf(*root));
  return call.Answer(vorn::Result<RootAnswer>(RootAnswer{id, kVersion, kChecksum}));
}

inline vorn::StreamPtr ServeOpenDomain(const std::shared_ptr<zebx::IZebxServer>& root,
                                       vorn::ServerCall& call) {
  auto [name] = call.Read<std::string>();
  zebx::Result<std::shared_ptr<zebx::IDomain>> domain = root->openDomain(name);
  if (!domain) return call.Answer(vorn::Result<int32_t>(vorn::Failed{domain.outcome()}));
  return call.Answer(
      vorn::Result<int32_t>(Published(call.connection(), *domain, DomainInfo(), DomainMethods())));
}

inline vorn::StreamPtr ServeLevel(const std::shared_ptr<zebx::IZebxServer>& root,
                                  vorn::ServerCall& call) {
  call.Read<>();
  // Only in the table of a root with a level.
  return call.Answer(vorn::Result<zebx::ServerLevel>(
      *dynamic_cast<const LevelledRoot&>(*root).level()));
}

inline const std::vector<vorn::Method<zebx::IZebxServer>>& ServerMethods(bool with_level) {
  using zebx::IZebxServer;
  static const std::vector<vorn::Method<IZebxServer>> base = {
      {kRootQuery, "root query", &ServeRootQuery},
      {kListDomains, "listDomains", &vorn::Served<&IZebxServer::listDomains>},
      {kOpenDomain, "openDomain", &ServeOpenDomain},
      {kRevision, "revision", &vorn::Served<&IZebxServer::revision>},
  };
  static const std::vector<vorn::Method<IZebxServer>> levelled = [] {
    std::vector<vorn::Method<IZebxServer>> methods = base;
    methods.push_back({kQueryLevel, "level", &ServeLevel});
    return methods;
  }();
  return with_level ? levelled : base;
}

}  // namespace zebx_1_0

// Serves the extended module with 1.0.0's tables while it lives.
class ReleasedZebxServer final : public brel::shelf::vorn::Connector {
 public:
  // `level`: what a level query answers; none (as 1.0.0) fails it as a
  // method the server lacks.
  static std::shared_ptr<ReleasedZebxServer> Publish(
      std::shared_ptr<brel::iface::zebx::IZebxServer> server,
      std::optional<brel::iface::zebx::ServerLevel> level = std::nullopt) {
    namespace vorn = brel::shelf::vorn;
    auto root = std::make_shared<zebx_1_0::LevelledRoot>(std::move(server), std::move(level));
    auto connector = std::make_shared<ReleasedZebxServer>();
    connector->SetProtocolChecksum(zebx_1_0::kChecksum);
    connector->RegisterServerImpl(
        brel::iface::identity::kComponent, false, "ZebxServer", root.get(),
        [root](void* address, int32_t id, vorn::ConnectionPtr connection) {
          return std::make_shared<vorn::Stub<brel::iface::zebx::IZebxServer>>(
              zebx_1_0::ServerInfo(), zebx_1_0::ServerMethodsOf(*root), address, id,
              std::move(connection), root);
        },
        {"zebx"});
    return connector;
  }
  ~ReleasedZebxServer() override { UnregisterServerImpl(); }
};

// A client of libzebx 1.0.0: its connect, and its proxies as one typed call
// each by 1.0.0's method numbers.
class ReleasedZebxClient final : public brel::shelf::vorn::Connector {
 public:
  // Connects as 1.0.0's Connect did: zeb required and zebx optional in one
  // hello, then the root query and its exact check. The connection stays
  // while the client does.
  static std::shared_ptr<ReleasedZebxClient> Make() {
    auto client = std::make_shared<ReleasedZebxClient>();
    client->connection_ =
        client->ConnectImpl(brel::iface::identity::kComponent, "", {"zeb"}, {"zebx"});
    return client;
  }
  // The root, or empty with why the extended interface is unavailable to it.
  std::shared_ptr<brel::iface::zebx::IZebxServer> Root(std::string* unavailable);

  template <typename R, typename... A>
  brel::shelf::vorn::Result<R> Call(int32_t object, int32_t method, const A&... args) const {
    namespace vorn = brel::shelf::vorn;
    return vorn::detail::TypedCall<R>(
        connection_,
        vorn::detail::CallTarget{object, connection_->GetModuleId("zebx"), method, "1.0.0 call"},
        args...);
  }

 private:
  brel::shelf::vorn::ConnectionPtr connection_;
};

namespace zebx_1_0 {

// A remote object of the 1.0.0 client: its id, and a release call with its
// one reference when it goes.
class Remote {
 public:
  Remote(std::shared_ptr<const ReleasedZebxClient> client, int32_t id, int32_t release)
      : client_(std::move(client)), id_(id), release_(release) {}
  ~Remote() { (void)client_->Call<void>(id_, release_, int32_t{1}); }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

 protected:
  template <typename R, typename... A>
  zebx::Result<R> Call(int32_t method, const A&... args) const {
    return client_->Call<R>(id_, method, args...);
  }
  const std::shared_ptr<const ReleasedZebxClient> client_;

 private:
  const int32_t id_;
  const int32_t release_;
};

class Domain final : public zebx::IDomain, Remote {
 public:
  Domain(std::shared_ptr<const ReleasedZebxClient> client, int32_t id)
      : Remote(std::move(client), id, kDomainRelease) {}
  zebx::Result<std::vector<std::string>> listKeys() override {
    return Call<std::vector<std::string>>(kListKeys);
  }
  zebx::Result<zebx::Snapshot> read(const std::vector<std::string>& keys) override {
    return Call<zebx::Snapshot>(kRead, keys);
  }
  zebx::Result<zebx::Revision> write(const std::vector<brel::iface::zeb::SettingItem>& items) override {
    return Call<zebx::Revision>(kWrite, items);
  }
  zebx::Result<zebx::RemoveResult> remove(const std::vector<std::string>& keys) override {
    return Call<zebx::RemoveResult>(kRemove, keys);
  }
  zebx::Result<zebx::Revision> replace(const std::vector<brel::iface::zeb::SettingItem>& items) override {
    return Call<zebx::Revision>(kReplace, items);
  }
  zebx::Result<zebx::WatchBatch> watch(const zebx::WatchRequest& request) override {
    return Call<zebx::WatchBatch>(kWatch, request);
  }
};

class Root final : public zebx::IZebxServer, Remote {
 public:
  Root(std::shared_ptr<const ReleasedZebxClient> client, int32_t id)
      : Remote(std::move(client), id, kServerRelease) {}
  zebx::Result<std::vector<std::string>> listDomains() override {
    return Call<std::vector<std::string>>(kListDomains);
  }
  zebx::Result<std::shared_ptr<zebx::IDomain>> openDomain(const std::string& name) override {
    zebx::Result<int32_t> id = Call<int32_t>(kOpenDomain, name);
    if (!id) return vorn::Failed{id.outcome()};
    if (*id < 0) return vorn::Refuse("the server answered no object for domain \"" + name + "\"");
    return std::shared_ptr<zebx::IDomain>(std::make_shared<Domain>(client_, *id));
  }
  zebx::Result<zebx::RevisionMark> revision() override {
    return Call<zebx::RevisionMark>(kRevision);
  }
};

}  // namespace zebx_1_0

inline std::shared_ptr<brel::iface::zebx::IZebxServer> ReleasedZebxClient::Root(
    std::string* unavailable) {
  namespace vorn = brel::shelf::vorn;
  vorn::Result<zebx_1_0::RootAnswer> root =
      vorn::QueryRoot<zebx_1_0::RootAnswer>(connection_, "zebx");
  if (!root) {
    *unavailable = root.error();
  } else if (root->version != zebx_1_0::kVersion || root->checksum != zebx_1_0::kChecksum) {
    *unavailable = "version \"" + root->version + "\" (protocol " + root->checksum + ")";
  } else if (root->root < 0) {
    *unavailable = "the root query answered no object";
  } else {
    return std::make_shared<zebx_1_0::Root>(
        std::static_pointer_cast<const ReleasedZebxClient>(shared_from_this()), root->root);
  }
  return nullptr;
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_RELEASED_ZEBX_H
