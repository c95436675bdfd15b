// The extended module's values and the out-of-line parts of its interfaces
// (their destructors anchor the vtables in this library).

#include <string>
#include <utility>
#include <vector>

#include "zeb/zebx_interfaces.h"
#include "zeb/zebx_types.h"
#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/server_level.h"
#include "zebx/typed_read.h"

namespace brel::iface::zebx {

WatchFilter WatchFilter::All() { return WatchFilter(); }

// Sets the kind together with the one field Matches reads for it. An empty list matches no key.
WatchFilter WatchFilter::Keys(std::vector<std::string> keys) {
  WatchFilter filter;
  filter.kind = Kind::kKeys;
  filter.keys = std::move(keys);
  return filter;
}

WatchFilter WatchFilter::Prefix(std::string prefix) {
  WatchFilter filter;
  filter.kind = Kind::kPrefix;
  filter.prefix = std::move(prefix);
  return filter;
}

bool WatchFilter::Matches(const std::string& key) const {
  switch (kind) {
    case Kind::kAll:
      return true;
    case Kind::kKeys:
      for (const std::string& k : keys) {
        if (k == key) return true;
      }
      return false;
    case Kind::kPrefix:
      // compare clips the range to the key's length, so a key shorter than the prefix is no match:
      // "ui" fails against "ui.", and "ui.font" passes. An empty prefix matches every key.
      return key.compare(0, prefix.size(), prefix) == 0;
  }
  return false;
}

IDomain::~IDomain() = default;

// The default for an implementation that does not override it: the caller gets a refusal with a
// reason.
Result<RevisionMark> IDomain::revision() {
  return brel::shelf::vorn::Refuse("this settings server does not tell a domain's revision");
}

// By default the watch runs to its end on the calling thread, which stays occupied until watch
// returns. An override can keep the answer object instead and call Answer later.
void IDomain::startWatch(const WatchRequest& request, WatchAnswer answer) {
  answer.Answer(watch(request));
}

Result<std::shared_ptr<ILoad>> IDomain::load(bool) {
  return brel::shelf::vorn::Refuse("this settings server takes no load in parts");
}

ILoad::~ILoad() = default;

WatchAnswer::WatchAnswer(brel::shelf::vorn::Later<WatchBatch> later) : later_(std::move(later)) {}

bool WatchAnswer::Answer(const Result<WatchBatch>& batch) const { return later_.Answer(batch); }

bool WatchAnswer::IsClientConnected() const { return later_.IsClientConnected(); }

void WatchAnswer::OnClientGone(std::function<void()> callback) const {
  later_.OnClientGone(std::move(callback));
}

// The connection's address, typed as void so that it serves to tell clients apart and not to reach
// the connection. It owns nothing and does not keep the connection alive.
const void* WatchAnswer::client() const { return later_.connection().get(); }

WatchSetAnswer::WatchSetAnswer(brel::shelf::vorn::Later<WatchSetBatch> later)
    : later_(std::move(later)) {}

bool WatchSetAnswer::Answer(const Result<WatchSetBatch>& batch) const {
  return later_.Answer(batch);
}

bool WatchSetAnswer::IsClientConnected() const { return later_.IsClientConnected(); }

void WatchSetAnswer::OnClientGone(std::function<void()> callback) const {
  later_.OnClientGone(std::move(callback));
}

IWatchSet::~IWatchSet() = default;

// Same pattern as startWatch: next is finished before the answer is given, so a long hold occupies
// the calling thread.
void IWatchSet::startNext(uint32_t hold_ms, WatchSetAnswer answer) {
  answer.Answer(next(hold_ms));
}

namespace {

// The argument completes the sentence, so "describe keys with" reads "this settings server has no
// schema to describe keys with".
brel::shelf::vorn::Failed NoSchema(const char* what) {
  return brel::shelf::vorn::Refuse(std::string("this settings server has no schema to ") + what);
}

}  // namespace

Result<std::vector<KeyDescription>> IDomain::describe(const std::vector<std::string>&) {
  return NoSchema("describe keys with");
}

// Built on the virtual read, so an implementation that supplies only read still answers typed
// reads. A failed read passes its outcome on unchanged.
Result<TypedSnapshot> IDomain::readTyped(const std::vector<std::string>& keys) {
  Result<Snapshot> snapshot = read(keys);
  if (!snapshot) return brel::shelf::vorn::Failed{snapshot.outcome()};
  return detail::AllStored(std::move(*snapshot));
}

IZebxServer::~IZebxServer() = default;

Result<ServerStatus> IZebxServer::status() {
  return brel::shelf::vorn::Refuse("this settings server reports no status");
}

Result<std::string> IZebxServer::schema() { return NoSchema("show"); }

Result<CheckReport> IZebxServer::check() { return NoSchema("check the settings against"); }

Result<std::shared_ptr<IWatchSet>> IZebxServer::watchSet() {
  return brel::shelf::vorn::Refuse("this settings server keeps no watch sets");
}

// Moves with each addition, and a static_assert in protocol.h ties it to the last row of
// kAdditions. The checksum below stays the base's at every level, so the two do not change
// together.
const char* InterfaceVersion() { return identity::kZebxInterfaceVersion; }

const char* ProtocolChecksum() { return detail::kBaseChecksum; }

ServerLevel Session::level() const {
  // Without an extended interface there is no level to report, so the result is a
  // default-constructed one rather than the base's.
  if (!extended) return ServerLevel{};
  // A cast across to a sibling base: proxies derive from both IZebxServer and ProxyBase. A remote
  // server's level is looked up by its connection, while an object that is no proxy has none and
  // is given this library's own level.
  const auto* proxy = dynamic_cast<const brel::shelf::vorn::ProxyBase*>(extended.get());
  return proxy != nullptr ? detail::KeptLevel(proxy->connection()) : detail::OwnLevel();
}

}  // namespace brel::iface::zebx
