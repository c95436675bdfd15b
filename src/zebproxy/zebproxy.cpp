#include "zebproxy/zebproxy.h"

#include <utility>

#include "vorn/byte_stream.h"
#include "vorn/marshallers.h"
#include "wire/protocol.h"
#include "zeb/marshallers.h"
#include "report/report.h"
#include "zebmarshaller/value_codec.h"

namespace brel::iface::zeb {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IntMarshaller;
using brel::shelf::vorn::StringMarshaller;

// Streams travel by reference inside a call and are moved, never copied, into
// Send and Free: a stream handed back with no other owner is reused for the
// next call, and every copy of a shared pointer is an atomic increment and
// decrement.

namespace {

// The request goes out with the count as it stands: Release runs only from the
// destructor, when nobody else can raise it any more.
void SendReleaseCall(const std::shared_ptr<ConnectionHandler>& connection, int32_t objectId,
                     uint8_t moduleId, int32_t methodId, int32_t referenceCount) {
  std::shared_ptr<ByteStream> request = connection->Allocate(detail::kReleaseCallSize);
  detail::WriteCallHeader(*request, objectId, moduleId, methodId);
  IntMarshaller::Write(*request, referenceCount);
  std::shared_ptr<ByteStream> reply = connection->Send(std::move(request), true);
  // An empty reply (connection lost) is not an error here: the stub is gone
  // with its connection anyway.
  connection->Free(std::move(reply));
  connection->RemoveProxy(objectId);
}

}  // namespace

// ---------------------------------------------------------------------------
// ZebServerProxy

ZebServerProxy::ZebServerProxy(int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
                               std::shared_ptr<InterfaceBrokers> brokers)
    : IProxy(),
      objectId_(objectId),
      connection_(connection),
      brokers_(std::move(brokers)),
      moduleId_(connection->GetModuleId(identity::kZebModuleName)),
      referenceCount_(1) {}

ZebServerProxy::~ZebServerProxy() {
  try {
    Release();
  } catch (...) {
    // A destructor must not throw; a lost release only leaves the stub to be
    // dropped with its connection.
  }
}

std::shared_ptr<ISettings> ZebServerProxy::getSettingsServer(const std::string& name) {
  const int32_t size = detail::RequestSize(StringMarshaller::SizeOf(name));
  std::shared_ptr<ByteStream> request = connection_->Allocate(size);
  detail::WriteCallHeader(*request, objectId_, moduleId_, detail::kGetSettingsServer);
  StringMarshaller::Write(*request, name);
  std::shared_ptr<ByteStream> reply = connection_->Send(std::move(request), true);
  if (!reply) {
    ZEB_REPORT_FAILED_CALL("brel::iface::zeb::ZebServerProxy::getSettingsServer",
                           "Call 'ZebServer.getSettingsServer'",
                           "The connection was lost unexpectedly during method call but "
                           "'ZebServer.getSettingsServer' has a return value or out params!");
    return nullptr;
  }
  std::shared_ptr<ISettings> result = SettingsMarshaller::Decode(reply, connection_, brokers_);
  connection_->Free(std::move(reply));
  return result;
}

std::shared_ptr<ConnectionHandler> ZebServerProxy::GetConnectionHandler() { return connection_; }

void ZebServerProxy::Release() {
  SendReleaseCall(connection_, objectId_, moduleId_, detail::kZebServerRelease, referenceCount_);
}

int32_t ZebServerProxy::GetObjectId() { return objectId_; }

void ZebServerProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> guard(lock_);
  ++referenceCount_;
}

// ---------------------------------------------------------------------------
// SettingsProxy

SettingsProxy::SettingsProxy(int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
                             std::shared_ptr<InterfaceBrokers> brokers)
    : IProxy(),
      objectId_(objectId),
      connection_(connection),
      brokers_(std::move(brokers)),
      moduleId_(connection->GetModuleId(identity::kZebModuleName)),
      referenceCount_(1) {}

SettingsProxy::~SettingsProxy() {
  try {
    Release();
  } catch (...) {
    // See ~ZebServerProxy.
  }
}

std::vector<SettingItem> SettingsProxy::getSetting(const SettingKeys& keys) {
  const int32_t size = detail::RequestSize(wire::SizeOfStrings(keys));
  std::shared_ptr<ByteStream> request = connection_->Allocate(size);
  detail::WriteCallHeader(*request, objectId_, moduleId_, detail::kGetSetting);
  wire::EncodeStrings(*request, keys);
  std::shared_ptr<ByteStream> reply = connection_->Send(std::move(request), true);
  if (!reply) {
    ZEB_REPORT_FAILED_CALL("brel::iface::zeb::SettingsProxy::getSetting",
                           "Call 'Settings.getSetting'",
                           "The connection was lost unexpectedly during method call but "
                           "'Settings.getSetting' has a return value or out params!");
    return {};
  }
  std::vector<SettingItem> result;
  wire::DecodeItems(*reply, result);
  connection_->Free(std::move(reply));
  return result;
}

void SettingsProxy::setSetting(const std::vector<SettingItem>& items) {
  const int32_t size = detail::RequestSize(wire::SizeOfItems(items));
  std::shared_ptr<ByteStream> request = connection_->Allocate(size);
  detail::WriteCallHeader(*request, objectId_, moduleId_, detail::kSetSetting);
  wire::EncodeItems(*request, items);
  std::shared_ptr<ByteStream> reply = connection_->Send(std::move(request), true);
  // A write that did not arrive, or that the server failed to make, is lost
  // for good: it is reported like any other failed call, never taken for
  // success. The reply (empty or not) is given back either way.
  if (!reply) {
    ZEB_REPORT_FAILED_CALL("brel::iface::zeb::SettingsProxy::setSetting",
                           "Call 'Settings.setSetting'",
                           "The connection was lost unexpectedly during method call "
                           "'Settings.setSetting'");
  }
  connection_->Free(std::move(reply));
}

PossibleValues SettingsProxy::getPossibleValues(const std::string& key) {
  const int32_t size = detail::RequestSize(StringMarshaller::SizeOf(key));
  std::shared_ptr<ByteStream> request = connection_->Allocate(size);
  detail::WriteCallHeader(*request, objectId_, moduleId_, detail::kGetPossibleValues);
  StringMarshaller::Write(*request, key);
  std::shared_ptr<ByteStream> reply = connection_->Send(std::move(request), true);
  if (!reply) {
    ZEB_REPORT_FAILED_CALL("brel::iface::zeb::SettingsProxy::getPossibleValues",
                           "Call 'Settings.getPossibleValues'",
                           "The connection was lost unexpectedly during method call but "
                           "'Settings.getPossibleValues' has a return value or out params!");
    return PossibleValues();
  }
  PossibleValues result;
  wire::DecodePossibleValues(*reply, result);
  connection_->Free(std::move(reply));
  return result;
}

std::shared_ptr<ConnectionHandler> SettingsProxy::GetConnectionHandler() { return connection_; }

void SettingsProxy::Release() {
  SendReleaseCall(connection_, objectId_, moduleId_, detail::kSettingsRelease, referenceCount_);
}

int32_t SettingsProxy::GetObjectId() { return objectId_; }

void SettingsProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> guard(lock_);
  ++referenceCount_;
}

}  // namespace brel::iface::zeb
