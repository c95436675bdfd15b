#ifndef ZEB_SRC_ROOTQUERY_ZEB_ROOT_QUERY_H
#define ZEB_SRC_ROOTQUERY_ZEB_ROOT_QUERY_H

// The zeb module's root query, as every client of the module asks it: zeb's
// own connector and the extended module's, which asks for zeb on the same
// connection. Its layout is fixed: object id 0, module id 0 and method id 0,
// whatever ids the connection gave the module, and no arguments; its answer is
// the server's root object, then the interface version the server speaks.
//
// Header-only: the extended module is a library of its own and compiles it in.

#include <memory>
#include <string>
#include <utility>

#include "identity/identity.h"
#include "vorn/binding.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"
#include "wire/protocol.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zeb/marshallers.h"

namespace brel::iface::zeb::detail {

// Where the root query goes, and how the runtime's reasons name it.
inline constexpr brel::shelf::vorn::detail::CallTarget kZebRootQuery{
    0, 0, kRootQuery, identity::kZebServerInterfaceName};

struct ZebRoot {
  std::shared_ptr<IZebServer> root;
  std::string version;
};

// Sends the root query on `connection`: its reply, or empty when none came
// (the calling thread's call outcome says why).
inline std::shared_ptr<brel::shelf::vorn::ByteStream> SendZebRootQuery(
    const std::shared_ptr<brel::shelf::vorn::ConnectionHandler>& connection) {
  std::shared_ptr<brel::shelf::vorn::ByteStream> request = connection->Allocate(kCallHeaderSize);
  WriteCallHeader(*request, kZebRootQuery.object_id, kZebRootQuery.module_id,
                  kZebRootQuery.method);
  return connection->Send(request, true);
}

// Reads the root query's answer from `reply`; the root object's proxy uses
// `brokers`. Throws what the marshallers throw on a short answer; bytes after
// the answer are left for the caller to judge.
inline ZebRoot ReadZebRoot(const std::shared_ptr<brel::shelf::vorn::ByteStream>& reply,
                           const std::shared_ptr<brel::shelf::vorn::ConnectionHandler>& connection,
                           std::shared_ptr<InterfaceBrokers> brokers) {
  ZebRoot answer;
  answer.root = ZebServerMarshaller::Decode(reply, connection, std::move(brokers));
  answer.version = brel::shelf::vorn::StringMarshaller::Decode(reply, connection);
  return answer;
}

}  // namespace brel::iface::zeb::detail

#endif  // ZEB_SRC_ROOTQUERY_ZEB_ROOT_QUERY_H
