#ifndef ZEB_TESTS_SUPPORT_TEST_CONNECTOR_H
#define ZEB_TESTS_SUPPORT_TEST_CONNECTOR_H

// Pieces shared by the runtime's tests and the socket test server (which links
// no gtest): a connector whose protected calls are reachable, the ops of the
// test server's control stub, and a raw call on a connection.

#include <cstdint>
#include <memory>
#include <vector>

#include "vorn/connection_handler.h"
#include "vorn/connector.h"
#include "vorn/marshallers.h"

namespace zeb_test {

// Ops of the socket test server's control stub (see servers/socket_test_server.cpp).
enum ControlOp : uint8_t {
  kEcho = 1,
  kSleep = 2,
  kThrow = 3,
  kHeldStubs = 4,
  kMakeChild = 5,
  kUnregister = 6,
  kExit = 7,
  kOverlapProbe = 8,
  kPark = 9,
  kAnswerParked = 10,
  kFailParked = 11,
  kParkedState = 12,
  kBigReply = 13,
  kCaller = 14,
  kParkedCaller = 15,
};

// What the socket test server's settings implementation throws when a call
// asks it to: a newline and a terminal escape, which no reason may pass on raw.
inline constexpr char kThrownText[] = "thrown on purpose\n\x1b[2J";

// ConnectImpl and the registration calls are protected: tests reach them
// through this subclass.
class TestConnector final : public brel::shelf::vorn::Connector {
 public:
  static std::shared_ptr<TestConnector> Make() { return std::make_shared<TestConnector>(); }
  using brel::shelf::vorn::Connector::ConnectImpl;
  using brel::shelf::vorn::Connector::ConnectInDirImpl;
  using brel::shelf::vorn::Connector::RegisterServerImpl;
  using brel::shelf::vorn::Connector::SetProtocolChecksum;
  using brel::shelf::vorn::Connector::UnregisterServerImpl;
};

// Sends a request made of `object_id` and the raw bytes `rest`; the reply, or
// empty when the call failed.
inline std::shared_ptr<brel::shelf::vorn::ByteStream> Call(
    const std::shared_ptr<brel::shelf::vorn::ConnectionHandler>& c, int32_t object_id,
    std::vector<uint8_t> rest) {
  auto request = c->Allocate(static_cast<int>(4 + rest.size()));
  brel::shelf::vorn::IntMarshaller::Encode(request, object_id, c);
  request->Write(rest.data(), static_cast<unsigned>(rest.size()));
  return c->Send(request, true);
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_TEST_CONNECTOR_H
