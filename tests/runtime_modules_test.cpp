// One component, several modules: each registered by its own connector with
// its own root, root queries routed by their module id, optional modules on
// the client, and what withdrawing one module leaves of the others. Every case
// runs over both transports (the socket one within this process).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/plain_stub.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "support/thrown.h"
#include "support/transports.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"
#include "vorn/remote_object.h"
#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/hello.h"
#include "vorn/testing.h"

namespace vorn = brel::shelf::vorn;
namespace uds = brel::shelf::vorn::uds;
using vorn::ByteStream;
using vorn::ConnectionHandler;
using zeb_test::TestConnector;

namespace {

// A root that answers every call with its tag and the module id it was sent
// with, so a test sees which root a query reached.
class TagRoot final : public zeb_test::PlainStub {
 public:
  explicit TagRoot(uint8_t tag) : PlainStub(0, nullptr), tag_(tag) {}
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    const uint8_t module_id = vorn::ByteMarshaller::Decode(request, connection);
    auto reply = connection->Allocate(2);
    vorn::ByteMarshaller::Encode(reply, tag_, connection);
    vorn::ByteMarshaller::Encode(reply, module_id, connection);
    return reply;
  }

 private:
  const uint8_t tag_;
};

vorn::StubFactory TagFactory(uint8_t tag) {
  // Captures the tag by value because the factory is kept and called after TagFactory has
  // returned. The object pointer, the id and the connection are ignored, and each call makes a
  // fresh root.
  return [tag](void*, int32_t, std::shared_ptr<ConnectionHandler>) {
    return std::make_shared<TagRoot>(tag);
  };
}

// The tag of the root a root query with `module_id` reached, or -1 when it
// was answered with nothing.
int RootTag(const std::shared_ptr<ConnectionHandler>& c, uint8_t module_id) {
  // Nine bytes: a 4-byte int 0, the 1-byte module id and another 4-byte int 0. The capacity must
  // match this sum, since a stream refuses writes past it.
  auto request = c->Allocate(9);
  vorn::IntMarshaller::Encode(request, 0, c);
  vorn::ByteMarshaller::Encode(request, module_id, c);
  vorn::IntMarshaller::Encode(request, 0, c);
  auto reply = c->Send(request, true);
  // A null reply and one of the wrong size both become -1, which no uint8_t tag can equal.
  if (!reply || reply->size() != 2) return -1;
  const int tag = vorn::ByteMarshaller::Decode(reply, c);
  // Must follow the tag's decode, as each decode moves the read position on. With module id 2 sent
  // to beta the reply is {20, 2}.
  EXPECT_EQ(vorn::ByteMarshaller::Decode(reply, c), module_id) << "the root sees the header";
  return tag;
}

// The two tags differ from each other and from the 99 used by the rival connector, so a query that
// reaches the wrong root shows up as a wrong number.
constexpr uint8_t kAlphaTag = 10;
constexpr uint8_t kBetaTag = 20;

class ModulesOfOneComponent : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  zeb_test::StubCounts stub_counts_;
  void SetUp() override { vorn::SetTransportForTesting(GetParam()); }
  void TearDown() override {
    alpha_->UnregisterServerImpl();
    beta_->UnregisterServerImpl();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
  }

  // "alpha" first (it is the component's first module), then "beta" beside it.
  void RegisterBoth() {
    // Set before registering, and different from beta's "B", so that the hello check can tell
    // whose checksum the server announces.
    alpha_->SetProtocolChecksum("A");
    alpha_->RegisterServerImpl("M", false, "Alpha", &alpha_object_, TagFactory(kAlphaTag),
                               {"alpha"});
    beta_->SetProtocolChecksum("B");
    beta_->RegisterServerImpl("M", false, "Beta", &beta_object_, TagFactory(kBetaTag), {"beta"});
  }

  // Looks for the socket file in this fixture's own directory, so a file left by another test
  // cannot be mistaken for this one's.
  bool SocketExists() const {
    struct stat info {};
    return ::stat((dir_.path() + "/M.sock").c_str(), &info) == 0;
  }
  bool OverSocket() const { return GetParam() == vorn::TransportKind::kSocket; }

  zeb_test::ScopedTempDir dir_{"zeb-modules"};
  // Declared after dir_, whose path it reads, and before the connectors, so the variable is
  // already set when they are made. Destruction runs the other way round: connectors, then
  // variable, then directory.
  zeb_test::ScopedEnv dir_env_{"VORN_RUNTIME_DIR", dir_.path()};
  std::shared_ptr<TestConnector> alpha_ = TestConnector::Make();
  std::shared_ptr<TestConnector> beta_ = TestConnector::Make();
  int alpha_object_ = 0;
  int beta_object_ = 0;
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, ModulesOfOneComponent, zeb_test::EachTransport(),
                         zeb_test::TransportName);

TEST_P(ModulesOfOneComponent, RootQueriesGoToTheRootTheirModuleIdNames) {
  RegisterBoth();
  auto client = alpha_->ConnectImpl("M", "", {"alpha", "beta"});
  ASSERT_EQ(client->modules(), (std::vector<std::string>{"alpha", "beta"}));
  struct Case {
    uint8_t module_id;
    int tag;
  };
  // Ids count from 1 in the order of registration, so alpha is 1 and beta is 2; with two modules
  // served, an id beyond them gets no answer.
  const Case kCases[] = {
      {0, kAlphaTag},  // a root query of fixed shape (module id 0) reaches the first module
      {1, kAlphaTag},
      {2, kBetaTag},
      {3, -1},  // names no module
      {255, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.module_id));
    EXPECT_EQ(RootTag(client, c.module_id), c.tag);
  }
  // The outcome describes the latest call, so this relies on 255 being the last entry of kCases.
  EXPECT_EQ(vorn::LastCallOutcome().reason, "no module with id 255 is served on this connection");
  if (OverSocket()) {
    // The hello answers every module and announces the first module's checksum.
    uds::ClientHello hello;
    // Speaks the hello over a raw socket instead of through a connector, because the test wants
    // the server's answer itself. Only the component is filled in.
    hello.component = "M";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_.path() + "/M.sock";
    // Copies at most one byte less than the array holds; addr was zeroed above, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    uds::FrameReader reader(fd);
    // The deadline turns a server that never answers into a failure after 10 seconds instead of a
    // hang.
    const uds::ServerHello answer = uds::ExchangeHelloAsClient(
        fd, reader, hello, uds::Deadline::After(std::chrono::seconds(10)));
    ::close(fd);
    EXPECT_EQ(answer.modules, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(answer.protocol_checksum, "A");
  }
}

TEST_P(ModulesOfOneComponent, ALoneRegistrationAnswersEveryRootQueryAsBefore) {
  alpha_->RegisterServerImpl("M", false, "Alpha", &alpha_object_, TagFactory(kAlphaTag),
                             {"alpha"});
  auto client = alpha_->ConnectImpl("M", "", {"alpha"});
  // Id 7 names no module, yet the only registered root answers it. Once a second module is served,
  // such an id gets -1 instead.
  for (uint8_t module_id : {0, 1, 7}) EXPECT_EQ(RootTag(client, module_id), kAlphaTag);
}

TEST_P(ModulesOfOneComponent, NoModuleIsServedTwice) {
  RegisterBoth();
  auto rival = TestConnector::Make();
  int object = 0;
  // Three kinds of clash: a module already served, a free name listed with a taken one, and an
  // empty list. In the second, "gamma" must not be registered on its own when "alpha" is refused.
  for (const std::vector<std::string>& modules :
       {std::vector<std::string>{"beta"}, {"gamma", "alpha"}, {}}) {
    const std::string message = zeb_test::ThrownText([&] {
      rival->RegisterServerImpl("M", false, "Rival", &object, TagFactory(99), modules);
    });
    EXPECT_NE(message.find("already registered by another connector"), std::string::npos)
        << message;
  }
  // The refused registrations changed nothing.
  auto client = alpha_->ConnectImpl("M", "", {});
  // Connecting with no required modules still lists what is served, so a "gamma" left behind by a
  // refused registration would appear here.
  EXPECT_EQ(client->modules(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(RootTag(client, 2), kBetaTag);
}

TEST_P(ModulesOfOneComponent, OptionalModulesMayBeMissingRequiredOnesMayNot) {
  alpha_->RegisterServerImpl("M", false, "Alpha", &alpha_object_, TagFactory(kAlphaTag),
                             {"alpha"});
  // The fourth argument lists optional modules. "beta" is not served yet, so the connection
  // succeeds and simply leaves it out of modules().
  auto client = alpha_->ConnectImpl("M", "", {"alpha"}, {"beta"});
  EXPECT_EQ(client->modules(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(RootTag(client, 0), kAlphaTag);

  const std::string message =
      zeb_test::ThrownText([&] { alpha_->ConnectImpl("M", "", {"beta"}, {"alpha"}); });
  // The error has to name the missing required module; that "alpha" is served and merely optional
  // here does not help.
  EXPECT_NE(message.find("beta"), std::string::npos) << message;

  // Once served, the optional module comes with the connection.
  beta_->RegisterServerImpl("M", false, "Beta", &beta_object_, TagFactory(kBetaTag), {"beta"});
  auto both = alpha_->ConnectImpl("M", "", {"alpha"}, {"beta"});
  EXPECT_EQ(both->modules(), (std::vector<std::string>{"alpha", "beta"}));
  // Asks the connection for the id instead of assuming 2, so the check holds wherever beta ends up
  // in the list.
  EXPECT_EQ(RootTag(both, both->GetModuleId("beta")), kBetaTag);
}

TEST_P(ModulesOfOneComponent, WithdrawingOneModuleLeavesTheOthersServed) {
  RegisterBoth();
  auto before = alpha_->ConnectImpl("M", "", {"alpha", "beta"});
  ASSERT_EQ(RootTag(before, 2), kBetaTag);

  beta_->UnregisterServerImpl();
  // The connection was made while both modules were served, so id 2 must not fall through to
  // alpha, although alpha is now the only root left.
  EXPECT_EQ(RootTag(before, 2), -1) << "a withdrawn module's root answers no more";
  EXPECT_EQ(RootTag(before, 0), kAlphaTag);
  auto after = alpha_->ConnectImpl("M", "", {"alpha"}, {"beta"});
  EXPECT_EQ(after->modules(), std::vector<std::string>{"alpha"});

  // With the first module gone too, the component is gone (and its socket).
  beta_->RegisterServerImpl("M", false, "Beta", &beta_object_, TagFactory(kBetaTag), {"beta"});
  // Withdraws the module registered first while beta is still served, to show that the component
  // does not depend on its first connector.
  alpha_->UnregisterServerImpl();
  auto beta_only = beta_->ConnectImpl("M", "", {"beta"});
  EXPECT_EQ(RootTag(beta_only, beta_only->GetModuleId("beta")), kBetaTag);
  // The older connection's id 0 meant alpha, and it does not pass to beta when alpha goes.
  EXPECT_EQ(RootTag(before, 0), -1);
  // Compared with OverSocket() so that the other transport is also checked for creating no socket
  // file at all.
  EXPECT_EQ(SocketExists(), OverSocket()) << "the socket stays while a module is served";
  beta_->UnregisterServerImpl();
  EXPECT_FALSE(SocketExists());
  // Even an empty list of required modules cannot connect once nothing is served under "M".
  EXPECT_THROW(alpha_->ConnectImpl("M", "", {}), std::runtime_error);
}

TEST_P(ModulesOfOneComponent, TheFirstModuleKeepsModuleIdZeroWhenItComesBack) {
  RegisterBoth();
  alpha_->UnregisterServerImpl();
  auto meanwhile = beta_->ConnectImpl("M", "", {"beta"}, {"alpha"});
  EXPECT_EQ(RootTag(meanwhile, 0), kBetaTag) << "alone, beta answers every root query";

  alpha_->RegisterServerImpl("M", false, "Alpha", &alpha_object_, TagFactory(kAlphaTag),
                             {"alpha"});
  auto client = beta_->ConnectImpl("M", "", {"alpha", "beta"});
  // The list follows the order of registration, not the order asked for: beta stayed while alpha
  // left and came back, so beta is first. Position in this list therefore does not decide who
  // answers id 0, as the next check shows.
  EXPECT_EQ(client->modules(), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(RootTag(client, 0), kAlphaTag);
  EXPECT_EQ(RootTag(client, client->GetModuleId("beta")), kBetaTag);
}

}  // namespace
