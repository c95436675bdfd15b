// Interface references on the wire: one 4-byte object id, nothing else.
//
// At the server end an object is published through the stub the runtime holds
// for its address (made through the broker on first use); at the client end an
// id becomes the proxy the runtime holds for it (likewise made on first use).
// A reference with no wire form (null, not a proxy of this connection, or one
// the broker made no stub for) is written as an id that names nothing, so the
// message keeps the size SizeOf announced and the reader sees a failed decode.

#include "zeb/marshallers.h"

#include <utility>

#include "broker/factories.h"
#include "wire/protocol.h"
#include "report/report.h"
#include "zebproxy/zebproxy.h"

namespace brel::iface::zeb {

using brel::shelf::vorn::IProxy;
using brel::shelf::vorn::IStub;

namespace {

// The id of `value` as a proxy of `connection`, or kNoObjectId. Only our own
// proxy classes tell their connection; a proxy of a derived broker's own class
// is taken at its word.
template <typename OwnProxy, typename Interface>
int32_t ClientEndObjectId(const std::shared_ptr<Interface>& value, const Connection& connection) {
  std::shared_ptr<IProxy> proxy = std::dynamic_pointer_cast<IProxy>(value);
  if (!proxy) return detail::kNoObjectId;
  if (auto own = std::dynamic_pointer_cast<OwnProxy>(value)) {
    if (own->GetConnectionHandler() != connection) return detail::kNoObjectId;
  }
  return proxy->GetObjectId();
}

template <typename StubFactory, typename Interface>
int32_t ServerEndObjectId(const std::shared_ptr<Interface>& value, const char* interfaceName,
                          const Connection& connection, Brokers brokers) {
  // A null reference has no object to publish; a stub for address 0 would
  // serve nothing.
  if (!value) return detail::kNoObjectId;
  std::shared_ptr<IStub> stub = connection->GetOrCreateStub(
      static_cast<void*>(value.get()), interfaceName, StubFactory{value, std::move(brokers)});
  if (!stub) return detail::kNoObjectId;
  return stub->GetObjectId();
}

}  // namespace

// ---------------------------------------------------------------------------
// ZebServerMarshaller

void ZebServerMarshaller::Encode(Stream stream, std::shared_ptr<IZebServer> value,
                                 Connection connection, Brokers brokers) {
  const int32_t objectId =
      connection->IsServer()
          ? ServerEndObjectId<detail::ZebServerStubFactory>(value, identity::kZebServerInterfaceName,
                                                            connection, std::move(brokers))
          : ClientEndObjectId<ZebServerProxy>(value, connection);
  detail::WriteObjectId(*stream, objectId);
}

std::shared_ptr<IZebServer> ZebServerMarshaller::Decode(Stream stream, Connection connection,
                                                        Brokers brokers) {
  const int32_t objectId = detail::ReadObjectId(*stream);
  std::shared_ptr<IZebServer> result;
  if (connection->IsServer()) {
    result = brokers->broker->getZebServerInstance(connection->GetStub(objectId));
  } else {
    std::shared_ptr<IProxy> proxy =
        connection->GetOrCreateProxy(objectId, detail::ZebServerProxyFactory{brokers});
    result = std::dynamic_pointer_cast<IZebServer>(proxy);
  }
  if (!result) {
    ZEB_REPORT_FATAL("brel::iface::zeb::ZebServerMarshaller::Decode", "Failed to decode ZebServer");
  }
  return result;
}

int32_t ZebServerMarshaller::SizeOf(std::shared_ptr<IZebServer>) { return detail::kObjectIdSize; }

// ---------------------------------------------------------------------------
// SettingsMarshaller

void SettingsMarshaller::Encode(Stream stream, std::shared_ptr<ISettings> value,
                                Connection connection, Brokers brokers) {
  const int32_t objectId =
      connection->IsServer()
          ? ServerEndObjectId<detail::SettingsStubFactory>(value, identity::kSettingsInterfaceName,
                                                           connection, std::move(brokers))
          : ClientEndObjectId<SettingsProxy>(value, connection);
  detail::WriteObjectId(*stream, objectId);
}

std::shared_ptr<ISettings> SettingsMarshaller::Decode(Stream stream, Connection connection,
                                                      Brokers brokers) {
  const int32_t objectId = detail::ReadObjectId(*stream);
  std::shared_ptr<ISettings> result;
  if (connection->IsServer()) {
    result = brokers->broker->getSettingsInstance(connection->GetStub(objectId));
  } else {
    std::shared_ptr<IProxy> proxy =
        connection->GetOrCreateProxy(objectId, detail::SettingsProxyFactory{brokers});
    result = std::dynamic_pointer_cast<ISettings>(proxy);
  }
  if (!result) {
    ZEB_REPORT_FATAL("brel::iface::zeb::SettingsMarshaller::Decode", "Failed to decode Settings");
  }
  return result;
}

int32_t SettingsMarshaller::SizeOf(std::shared_ptr<ISettings>) { return detail::kObjectIdSize; }

}  // namespace brel::iface::zeb
