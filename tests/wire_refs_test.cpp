// Interface references on the wire: one object id, published as a stub at the
// server end and read as a proxy at the client end. Every test runs for both
// interfaces.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "rix/rix_testing.h"
#include "support/fakes.h"
#include "support/recording_connection.h"
#include "support/reports.h"
#include "support/stub_counts.h"
#include "vorn/little_endian.h"
#include "zeb/broker.h"
#include "zeb/marshallers.h"
#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

namespace {

using namespace zeb_test;
namespace zeb = brel::iface::zeb;
using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IProxy;

// Compile-time description of one interface, handed to the fixture and the tests as their type
// parameter. SettingsRefs offers the same member names, because each test body is compiled once
// against either struct; a member added here is needed there too.
struct ZebServerRefs {
  using Interface = zeb::IZebServer;
  using Marshaller = zeb::ZebServerMarshaller;
  using Proxy = zeb::ZebServerProxy;
  static std::shared_ptr<Interface> MakeObject() { return std::make_shared<FakeZebServer>(); }
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, std::shared_ptr<ConnectionHandler> c,
                                           std::shared_ptr<zeb::InterfaceBrokers> b) {
    // The factory answers an IProxy, so a caller that needs the interface itself has to cast with
    // dynamic_pointer_cast.
    return b->broker->makeZebServerProxy(id, c, b);
  }
  // Makes a proxy of the interface this struct does not describe, so that a test can plant a
  // wrongly typed entry in a client table.
  static std::shared_ptr<IProxy> MakeOtherProxy(int32_t id, std::shared_ptr<ConnectionHandler> c,
                                                std::shared_ptr<zeb::InterfaceBrokers> b) {
    return b->broker->makeSettingsProxy(id, c, b);
  }
  // Publishes an object of the other interface; returns its object id.
  static int32_t PublishOther(const std::shared_ptr<ConnectionHandler>& serverEnd,
                              const std::shared_ptr<zeb::InterfaceBrokers>& b,
                              std::shared_ptr<zeb::ISettings>* keep) {
    *keep = std::make_shared<FakeSettings>();
    // A reference is nothing but its object id, so four bytes hold it whole and the id sits at the
    // start of the stream. The caller's keep goes on owning the object after this function
    // returns.
    auto stream = std::make_shared<ByteStream>(4);
    zeb::SettingsMarshaller::Encode(stream, *keep, serverEnd, b);
    return DecodeId(*stream);
  }
  // Loads the id straight from the start of the buffer instead of reading the stream, so the
  // stream must already hold at least four bytes.
  static int32_t DecodeId(const ByteStream& s) {
    return brel::shelf::vorn::LoadLittleEndian<int32_t>(s.data());
  }
  // Expected texts: the operation name the observing broker records when a stub is made, then the
  // function and message of the report for a failed decode.
  static constexpr const char* kStubOperation = "makeZebServerStub";
  static constexpr const char* kFunction = "brel::iface::zeb::ZebServerMarshaller::Decode";
  static constexpr const char* kMessage = "Failed to decode ZebServer";
};

// The mirror image of ZebServerRefs: here the "other" interface is IZebServer, so each struct
// supplies the mismatched stub and proxy for the other's marshaller.
struct SettingsRefs {
  using Interface = zeb::ISettings;
  using Marshaller = zeb::SettingsMarshaller;
  using Proxy = zeb::SettingsProxy;
  static std::shared_ptr<Interface> MakeObject() { return std::make_shared<FakeSettings>(); }
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, std::shared_ptr<ConnectionHandler> c,
                                           std::shared_ptr<zeb::InterfaceBrokers> b) {
    return b->broker->makeSettingsProxy(id, c, b);
  }
  static std::shared_ptr<IProxy> MakeOtherProxy(int32_t id, std::shared_ptr<ConnectionHandler> c,
                                                std::shared_ptr<zeb::InterfaceBrokers> b) {
    return b->broker->makeZebServerProxy(id, c, b);
  }
  // Encoding at the server end is what registers the stub. The returned id is therefore a live
  // one, but it names an object that SettingsMarshaller must not accept.
  static int32_t PublishOther(const std::shared_ptr<ConnectionHandler>& serverEnd,
                              const std::shared_ptr<zeb::InterfaceBrokers>& b,
                              std::shared_ptr<zeb::IZebServer>* keep) {
    *keep = std::make_shared<FakeZebServer>();
    auto stream = std::make_shared<ByteStream>(4);
    zeb::ZebServerMarshaller::Encode(stream, *keep, serverEnd, b);
    return ZebServerRefs::DecodeId(*stream);
  }
  static constexpr const char* kStubOperation = "makeSettingsStub";
  static constexpr const char* kFunction = "brel::iface::zeb::SettingsMarshaller::Decode";
  static constexpr const char* kMessage = "Failed to decode Settings";
};

// One connection's two ends, without a transport: a test carries the bytes.
template <typename Refs>
class AReference : public ::testing::Test {
 protected:
  using Interface = typename Refs::Interface;
  using Marshaller = typename Refs::Marshaller;

  // The address of broker_ is passed so that the tests keep direct access to the observing broker,
  // for its recorded calls and its refuseStubs switch, beside the brokers_ they hand to the
  // marshallers.
  AReference() { brokers_ = MakeObservingBrokers(&broker_); }
  void TearDown() override {
    // A stub holds its connection and the connection its stubs: closing
    // breaks that, as the runtime's transports do when a peer goes.
    serverEnd_->Close();
    clientEnd_->Close();
    // Checked last, since a stub in a connection still open would be counted as left over. The
    // test body has returned by now, so its own local references are gone as well.
    stub_counts_.ExpectBack();
  }

  // Exactly the 4 bytes SizeOf announced; a longer write would throw.
  Bytes Encode(const std::shared_ptr<Interface>& value,
               const std::shared_ptr<ConnectionHandler>& connection) {
    auto stream = std::make_shared<ByteStream>(Marshaller::SizeOf(value));
    Marshaller::Encode(stream, value, connection, brokers_);
    // Catches a write that is too short, which the stream itself would let pass.
    EXPECT_EQ(stream->size(), 4u);
    return BytesOf(*stream);
  }
  // Reads a reference at the given end. The position is checked even when the result is null,
  // because a reference that cannot be resolved must still consume its id.
  std::shared_ptr<Interface> Decode(const Bytes& bytes,
                                    const std::shared_ptr<ConnectionHandler>& connection) {
    auto stream = StreamOf(bytes);
    auto value = Marshaller::Decode(stream, connection, brokers_);
    EXPECT_EQ(stream->position(), 4u) << "exactly the object id is consumed";
    return value;
  }

  // Declared first, so it is constructed before the connections and brokers below and destroyed
  // after them.
  zeb_test::StubCounts stub_counts_;
  std::shared_ptr<RecordingConnection> serverEnd_ =
      std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);
  std::shared_ptr<RecordingConnection> clientEnd_ = std::make_shared<RecordingConnection>();
  ObservingBroker* broker_ = nullptr;
  std::shared_ptr<zeb::InterfaceBrokers> brokers_;
};

using BothInterfaces = ::testing::Types<ZebServerRefs, SettingsRefs>;
// Gives the typed suites readable names in place of the index, which GetName ignores. Anything
// other than ZebServerRefs is called "Settings", so a third interface would need a branch of its
// own.
struct InterfaceName {
  template <typename Refs>
  static std::string GetName(int) {
    return std::is_same<Refs, ZebServerRefs>::value ? "ZebServer" : "Settings";
  }
};
TYPED_TEST_SUITE(AReference, BothInterfaces, InterfaceName);

// Null takes as much room as an object: it is written as an id too, not left out.
TYPED_TEST(AReference, AlwaysTakesFourBytes) {
  EXPECT_EQ(TypeParam::Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(TypeParam::Marshaller::SizeOf(TypeParam::MakeObject()), 4);
}

TYPED_TEST(AReference, IsWrittenAtTheClientEndAsItsProxysObjectIdLittleEndian) {
  struct Case {
    int32_t id;
    const char* hex;
  };
  // 258 is 0x0102, so its low byte 02 comes first and 01 second; 0x7fffffff is the largest id an
  // int32 can hold.
  const Case kCases[] = {{5, "05 00 00 00"}, {258, "02 01 00 00"}, {0x7fffffff, "ff ff ff 7f"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // The proxy is made directly with a chosen id; nothing has to be published at a server end for
    // the client end to write it.
    auto proxy = TypeParam::MakeProxy(c.id, this->clientEnd_, this->brokers_);
    auto value = std::dynamic_pointer_cast<typename TypeParam::Interface>(proxy);
    ASSERT_TRUE(value);
    EXPECT_EQ(Hex(this->Encode(value, this->clientEnd_)), c.hex);
  }
}

TYPED_TEST(AReference, IsPublishedAtTheServerEndThroughOneStubPerObject) {
  auto object = TypeParam::MakeObject();
  const Bytes first = this->Encode(object, this->serverEnd_);
  // Encoding the same object again must find the stub registered by the first call, giving the
  // same id and no second request to the broker.
  const Bytes second = this->Encode(object, this->serverEnd_);
  EXPECT_EQ(first, second) << "the runtime hands back the stub held for the address";
  EXPECT_EQ(this->serverEnd_->StubCountForTesting(), 1u);

  const auto calls = this->broker_->Calls();
  ASSERT_EQ(calls.size(), 1u) << "made through the broker once";
  EXPECT_EQ(calls[0].operation, TypeParam::kStubOperation);
  EXPECT_EQ(calls[0].objectAddress, static_cast<void*>(object.get()));
  EXPECT_EQ(calls[0].brokers, this->brokers_.get());
  // The record refers to the stub only weakly, so a successful lock proves that something else
  // keeps it alive.
  ASSERT_TRUE(calls[0].stub.lock()) << "the connection holds the stub";
  EXPECT_EQ(Le32(calls[0].stub.lock()->GetObjectId()), first);
  // The local variable accounts for one reference; anything above that is shared ownership taken
  // while publishing.
  EXPECT_GT(object.use_count(), 1) << "the stub shares the object";
}

TYPED_TEST(AReference, TravelsAsAProxyToTheClientAndBackAsTheServersOwnObject) {
  // Installed before the first encode, so the final check covers the whole round trip.
  rix::ScopedRecorderForTesting recorder;
  auto object = TypeParam::MakeObject();
  const Bytes wire = this->Encode(object, this->serverEnd_);

  auto atClient = this->Decode(wire, this->clientEnd_);
  ASSERT_TRUE(atClient);
  auto proxy = std::dynamic_pointer_cast<typename TypeParam::Proxy>(atClient);
  ASSERT_TRUE(proxy) << "the client end reads a proxy";
  EXPECT_EQ(Le32(proxy->GetObjectId()), wire);
  EXPECT_EQ(proxy->GetConnectionHandler(), this->clientEnd_);
  // Compares pointers: a second decode of the same id must give the proxy already in the client's
  // table, not an equal new one.
  EXPECT_EQ(this->Decode(wire, this->clientEnd_), atClient) << "one proxy per object id";

  // Written at the end the proxy belongs to, the reference is just the proxy's id again, which the
  // server end can resolve to its own stub and so to the original object.
  const Bytes back = this->Encode(atClient, this->clientEnd_);
  EXPECT_EQ(back, wire);
  EXPECT_EQ(this->Decode(back, this->serverEnd_), object) << "the very object, not a proxy";
  ExpectNoFatal(recorder);
}

TYPED_TEST(AReference, ThatNamesNoObjectOfItsInterfaceDecodesToNullWithAReport) {
  // The type has to match the last parameter of PublishOther, which is the opposite interface in
  // each struct. The variable keeps that object alive throughout the cases.
  typename std::conditional<std::is_same<TypeParam, ZebServerRefs>::value,
                            std::shared_ptr<zeb::ISettings>,
                            std::shared_ptr<zeb::IZebServer>>::type other;
  const int32_t otherId = TypeParam::PublishOther(this->serverEnd_, this->brokers_, &other);
  auto otherProxy = TypeParam::MakeOtherProxy(3, this->clientEnd_, this->brokers_);
  // Put the other interface's proxy into the client table under id 3.
  this->clientEnd_->GetOrCreateProxy(3, [&](int32_t, std::shared_ptr<ConnectionHandler>) {
    return otherProxy;
  });

  struct Case {
    const char* what;
    bool atServer;
    int32_t id;
  };
  const Case kCases[] = {
      {"server end, no stub under the id", true, 42},
      {"server end, a stub of the other interface", true, otherId},
      {"server end, id -1", true, -1},
      {"client end, a proxy of the other interface", false, 3},
      {"client end, id -1", false, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh recorder for each case, so that exactly one report can be demanded of each decode.
    rix::ScopedRecorderForTesting recorder;
    // The two extra bytes play the part of a following field; a position of 4 shows that the
    // failed decode left them unread.
    auto stream = StreamOf(Concat({Le32(c.id), {0xaa, 0xbb}}));
    auto value = TypeParam::Marshaller::Decode(
        stream, c.atServer ? std::shared_ptr<ConnectionHandler>(this->serverEnd_)
                           : std::shared_ptr<ConnectionHandler>(this->clientEnd_),
        this->brokers_);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(stream->position(), 4u) << "the next field starts right after the id";
    ExpectOneFatal(recorder, "zebmarshaller", TypeParam::kFunction, TypeParam::kMessage);
  }
}

TYPED_TEST(AReference, WithNoWireFormIsWrittenAsMinusOneAndReadAsNull) {
  // An object id means something only on its own connection. Writing the foreign proxy's 6 here
  // could name an unrelated object, so it must go out as -1.
  auto otherClientEnd = std::make_shared<RecordingConnection>();
  auto foreignProxy = std::dynamic_pointer_cast<typename TypeParam::Interface>(
      TypeParam::MakeProxy(6, otherClientEnd, this->brokers_));
  ASSERT_TRUE(foreignProxy);

  struct Case {
    const char* what;
    bool atServer;
    std::shared_ptr<typename TypeParam::Interface> value;
    bool refuseStubs;
  };
  const Case kCases[] = {
      {"null at the server end", true, nullptr, false},
      {"null at the client end", false, nullptr, false},
      {"a plain object at the client end", false, TypeParam::MakeObject(), false},
      {"a proxy of another connection", false, foreignProxy, false},
      {"an object the broker makes no stub for", true, TypeParam::MakeObject(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, so only the last one runs with a broker that refuses.
    this->broker_->refuseStubs = c.refuseStubs;
    // Compared again after encoding: a value without a wire form must not leave a stub behind in
    // the server's table.
    const size_t stubsBefore = this->serverEnd_->StubCountForTesting();
    const Bytes wire = this->Encode(
        c.value, c.atServer ? std::shared_ptr<ConnectionHandler>(this->serverEnd_)
                            : std::shared_ptr<ConnectionHandler>(this->clientEnd_));
    // The int32 -1 in two's complement has all its bits set, so it reads the same in either byte
    // order.
    EXPECT_EQ(Hex(wire), "ff ff ff ff");
    EXPECT_EQ(this->serverEnd_->StubCountForTesting(), stubsBefore);

    // Created only after the encode, so the single report expected below is the one from decoding.
    rix::ScopedRecorderForTesting recorder;
    // Read at the opposite end from the writer, as a peer would receive it.
    auto readBack = this->Decode(
        wire, c.atServer ? std::shared_ptr<ConnectionHandler>(this->clientEnd_)
                         : std::shared_ptr<ConnectionHandler>(this->serverEnd_));
    EXPECT_EQ(readBack, nullptr);
    ExpectOneFatal(recorder, "zebmarshaller", TypeParam::kFunction, TypeParam::kMessage);
  }
  this->broker_->refuseStubs = false;
}

TYPED_TEST(AReference, CutShortFailsWithAStreamErrorNotAnOutOfBoundsRead) {
  for (bool atServer : {true, false}) {
    SCOPED_TRACE(atServer ? "server end" : "client end");
    // One byte short of an id. Were the missing byte taken as zero, this would pass for id 5; the
    // decode must throw instead of returning null as it does for an unknown id.
    auto stream = StreamOf({0x05, 0x00, 0x00});
    EXPECT_THROW(TypeParam::Marshaller::Decode(
                     stream,
                     atServer ? std::shared_ptr<ConnectionHandler>(this->serverEnd_)
                              : std::shared_ptr<ConnectionHandler>(this->clientEnd_),
                     this->brokers_),
                 brel::shelf::vorn::StreamUnderflowError);
  }
}

}  // namespace
