#include "zebconnector/zebconnector.h"

#include <atomic>
#include <utility>
#include <vector>

#include "identity/identity.h"
#include "vorn/byte_stream.h"
#include "vorn/marshallers.h"
#include "rootquery/zeb_root_query.h"
#include "wire/protocol.h"
#include "zeb/marshallers.h"
#include "report/report.h"
#include "zebstub/zebstub.h"

namespace brel::iface::zeb {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IStub;

// Defined before the connector: both are made at load time, in this order.
const std::string clientVersion = identity::kZebInterfaceVersion;

std::shared_ptr<IZebServerConnector> zebServerConnector = std::make_shared<IZebServerConnector>();

namespace {

// Identifies this revision of the module's wire protocol to the runtime, which
// announces it to connecting peers; it changes whenever the protocol does.
constexpr char kProtocolChecksum[] = "9B50156599750809A7E7457CD0F773CE";

std::vector<std::string> ModuleList() { return {identity::kZebModuleName}; }

}  // namespace

IZebServerConnector::IZebServerConnector() : Connector() {}

IZebServerConnector::~IZebServerConnector() {
  // The root stub factory reads registeredServer through a plain pointer to this
  // connector, on whatever thread a root query arrives. The base destructor
  // withdraws the registration only after this member is gone, so withdraw it
  // here, while the member still exists.
  if (std::atomic_load(&registeredServer)) {
    try {
      UnregisterServerImpl();
    } catch (...) {
      // Nothing sensible to do in a destructor; the base destructor retries.
    }
  }
}

std::shared_ptr<IZebServer> IZebServerConnector::Connect(std::string connectArgument,
                                                         std::shared_ptr<InterfaceBrokers> brokers) {
  std::shared_ptr<ConnectionHandler> connection =
      ConnectImpl(identity::kComponent, std::move(connectArgument), ModuleList());

  std::shared_ptr<ByteStream> reply = detail::SendZebRootQuery(connection);
  if (!reply) {
    ZEB_REPORT_FAILED_CALL("brel::iface::zeb::IZebServerConnector::Connect", "The root query",
                           "The connection was lost unexpectedly during the root query");
    return nullptr;
  }

  detail::ZebRoot answer = detail::ReadZebRoot(reply, connection, std::move(brokers));
  connection->Free(reply);

  if (answer.version != clientVersion) {
    const std::string message = "Server version differs from client version (" +
                                answer.version + " != " + clientVersion + ")";
    ZEB_REPORT_FATAL("brel::iface::zeb::IZebServerConnector::Connect", message.c_str());
  }
  return answer.root;
}

std::shared_ptr<IZebServer> IZebServerConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

void IZebServerConnector::RegisterServer(std::shared_ptr<IZebServer> server, bool registerFlag,
                                         std::shared_ptr<InterfaceBrokers> brokers) {
  std::atomic_store(&registeredServer, server);
  SetProtocolChecksum(kProtocolChecksum);

  // Called by the runtime, possibly on its own threads, whenever a connection
  // needs its root stub; it serves whatever is registered at that moment.
  IZebServerConnector* self = this;
  brel::shelf::vorn::StubFactory rootStubFactory =
      [self, brokers = std::move(brokers)](void* address, int32_t objectId,
                                           std::shared_ptr<ConnectionHandler> connection)
      -> std::shared_ptr<IStub> {
    return brokers->broker->makeZebServerStub(address, objectId, std::move(connection), brokers,
                                              std::atomic_load(&self->registeredServer));
  };

  RegisterServerImpl(identity::kComponent, registerFlag, identity::kZebServerInterfaceName,
                     static_cast<void*>(server.get()), std::move(rootStubFactory), ModuleList());
}

void IZebServerConnector::UnregisterServer() {
  UnregisterServerImpl();
  std::atomic_store(&registeredServer, std::shared_ptr<IZebServer>());
}

std::shared_ptr<IZebServer> IZebServerConnector::RegisteredServerForTesting() const {
  return std::atomic_load(&registeredServer);
}

// ---------------------------------------------------------------------------
// Static entry points of IZebServer

std::shared_ptr<IZebServer> IZebServer::Connect() {
  ZEB_TRACE_POINT("brel::iface::zeb::IZebServer::Connect");
  return zebServerConnector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IZebServer> IZebServer::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  ZEB_TRACE_POINT("brel::iface::zeb::IZebServer::ConnectUsingBrokers");
  return zebServerConnector->Connect(std::move(brokers));
}

void IZebServer::RegisterServer(std::shared_ptr<IZebServer> server) {
  zebServerConnector->RegisterServer(std::move(server), false, MakeInterfaceBrokers());
}

void IZebServer::RegisterServerUsingBrokers(std::shared_ptr<IZebServer> server,
                                            std::shared_ptr<InterfaceBrokers> brokers) {
  zebServerConnector->RegisterServer(std::move(server), false, std::move(brokers));
}

void IZebServer::UnregisterServer() {
  ZEB_TRACE_POINT("brel::iface::zeb::IZebServer::UnregisterServer");
  zebServerConnector->UnregisterServer();
}

}  // namespace brel::iface::zeb
