#ifndef ZEB_SRC_ZEBX_PROXIES_H
#define ZEB_SRC_ZEBX_PROXIES_H

// The calling halves of the extended module's objects: one typed call per
// operation over the generic bindings (vorn/binding.h), which also send the
// release call when the last pointer to a proxy goes. An addition to the
// base is sent only where the connection's server offers it
// (server_level.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/binding.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx {

class ZebxServerProxy final : public IZebxServer, public brel::shelf::vorn::ProxyBase {
 public:
  ZebxServerProxy(int32_t objectId, brel::shelf::vorn::ConnectionPtr connection);

  Result<std::vector<std::string>> listDomains() override;
  Result<std::shared_ptr<IDomain>> openDomain(const std::string& name) override;
  Result<RevisionMark> revision() override;
  Result<ServerStatus> status() override;

  // The level query (protocol.h): what the server adds to the base. A
  // server of the base alone fails it (kFailedAtServer: no such method).
  Result<ServerLevel> queryLevel();
  Result<std::string> schema() override;
  Result<CheckReport> check() override;
  Result<std::shared_ptr<IWatchSet>> watchSet() override;
};

class DomainProxy final : public IDomain, public brel::shelf::vorn::ProxyBase {
 public:
  DomainProxy(int32_t objectId, brel::shelf::vorn::ConnectionPtr connection);

  Result<std::vector<std::string>> listKeys() override;
  Result<Snapshot> read(const std::vector<std::string>& keys) override;
  Result<Revision> write(const std::vector<zeb::SettingItem>& items) override;
  Result<RemoveResult> remove(const std::vector<std::string>& keys) override;
  Result<Revision> replace(const std::vector<zeb::SettingItem>& items) override;
  Result<RevisionMark> revision() override;
  Result<WatchBatch> watch(const WatchRequest& request) override;
  Result<std::shared_ptr<ILoad>> load(bool replace) override;
  Result<std::vector<KeyDescription>> describe(const std::vector<std::string>& keys) override;
  Result<TypedSnapshot> readTyped(const std::vector<std::string>& keys) override;
  Result<Revision> writeItems(Span<ItemView> items) override;
  Result<Revision> replaceItems(Span<ItemView> items) override;
  // readItems's call (IDomain::readItems comes here for a remote domain).
  Result<EntriesSnapshot> ReadItems(const ReadRequest& request);
};

class LoadProxy final : public ILoad, public brel::shelf::vorn::ProxyBase {
 public:
  LoadProxy(int32_t objectId, brel::shelf::vorn::ConnectionPtr connection);

  Result<void> add(const std::vector<zeb::SettingItem>& items) override;
  Result<Revision> commit() override;
};

class WatchSetProxy final : public IWatchSet, public brel::shelf::vorn::ProxyBase {
 public:
  WatchSetProxy(int32_t objectId, brel::shelf::vorn::ConnectionPtr connection);

  Result<void> add(const std::vector<WatchSetEntry>& entries) override;
  Result<void> remove(const std::vector<uint64_t>& tags) override;
  Result<WatchSetBatch> next(uint32_t hold_ms) override;
};

}  // namespace brel::iface::zebx

#endif  // ZEB_SRC_ZEBX_PROXIES_H
