// The bodies of the fuzz targets, as plain functions.
//
// Each function takes bytes that a hostile peer could have sent and feeds them
// to one reader of the module or its runtime. It returns normally when the
// reader handled them: decoded them, or refused them with the error a peer's
// fault is documented to raise (std::runtime_error and its subclasses, such as
// the runtime's StreamUnderflowError). Anything else leaves the function: a
// logic_error, bad_alloc or out_of_range from a reader is a bug of ours, and so
// is an OracleFailure, thrown when a decoded value does not survive a second
// trip through its marshaller.
//
// Compiled into the libFuzzer binaries (fuzz/fuzzer_main.cpp) and into the unit
// test that replays fuzz/regressions, so that every input that ever broke a
// reader keeps being run by the normal test suite.
#ifndef ZEB_FUZZ_TARGETS_H
#define ZEB_FUZZ_TARGETS_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"
#include "vorn/remote_object.h"
#include "vorn/testing.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zeb/marshallers.h"
#include "zeb/values.h"
#include "zebx/bulk_codec.h"
#include "zebx/codecs.h"

#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/hello.h"
#include "vorn/src/socket/shm_large.h"
#include "vorn/src/socket/shm_region.h"

#if ZEB_FUZZ_WITH_SCHEMA
#include "etcd/gateway_codec.h"
#include "access_policy.h"
#include "settings_schema.h"
#endif

namespace zeb_fuzz {

namespace vorn = brel::shelf::vorn;
namespace zeb = brel::iface::zeb;

// Inputs beyond this are cut: larger ones find nothing that smaller ones do not
// (every reader works element by element) and only slow the fuzzer down.
constexpr size_t kMaxInputBytes = 16 * 1024;

// A decoded value broke an invariant of its marshaller.
class OracleFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void Check(bool condition, const char* what) {
  if (!condition) throw OracleFailure(what);
}

inline std::shared_ptr<vorn::ByteStream> StreamOf(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  auto stream = std::make_shared<vorn::ByteStream>(size);
  stream->Write(data, static_cast<unsigned>(size));
  return stream;
}

inline std::vector<uint8_t> Written(const vorn::ByteStream& stream) {
  return std::vector<uint8_t>(stream.data(), stream.data() + stream.size());
}

inline std::vector<uint8_t> Consumed(const vorn::ByteStream& stream, size_t from) {
  return std::vector<uint8_t>(stream.data() + from, stream.data() + stream.position());
}

// Decodes values of one primitive marshaller until the bytes run out. Every
// value must re-encode to exactly the bytes it was read from, in SizeOf bytes.
template <typename Marshaller>
void DecodePrimitivesUntilEnd(const uint8_t* data, size_t size) {
  auto stream = StreamOf(data, size);
  try {
    while (stream->remaining() > 0) {
      const size_t before = stream->position();
      const auto value = Marshaller::Decode(stream, nullptr);
      const auto bytes = Consumed(*stream, before);
      Check(static_cast<size_t>(Marshaller::SizeOf(value)) == bytes.size(),
            "SizeOf differs from the bytes Decode consumed");
      auto again = std::make_shared<vorn::ByteStream>(bytes.size());
      Marshaller::Encode(again, value, nullptr);
      Check(Written(*again) == bytes, "re-encoding differs from the bytes decoded");
    }
  } catch (const std::runtime_error&) {
    // A short or lying message: refused, as a peer's fault should be.
  }
}

inline void FuzzIntMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::IntMarshaller>(data, size);
}

inline void FuzzByteMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::ByteMarshaller>(data, size);
}

inline void FuzzStringMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::StringMarshaller>(data, size);
}

// The module's value marshallers. The bytes need not be canonical (a negative
// count reads as an empty list), so the oracle works on the decoded value: its
// encoding fills exactly SizeOf bytes, is no longer than what was read, and
// decodes back to an equal value over exactly those bytes.
template <typename Marshaller>
void DecodeValuesUntilEnd(const uint8_t* data, size_t size) {
  static const auto connection =
      std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kClient);
  static const auto brokers = zeb::MakeInterfaceBrokers();
  auto stream = StreamOf(data, size);
  try {
    while (stream->remaining() > 0) {
      const size_t before = stream->position();
      const auto value = Marshaller::Decode(stream, connection, brokers);
      const size_t consumed = stream->position() - before;
      const int32_t announced = Marshaller::SizeOf(value);
      Check(announced >= 4 && static_cast<size_t>(announced) <= consumed,
            "SizeOf of a decoded value exceeds the bytes it was read from");
      auto again = std::make_shared<vorn::ByteStream>(static_cast<size_t>(announced));
      Marshaller::Encode(again, value, connection, brokers);
      Check(again->size() == again->capacity(), "Encode wrote fewer bytes than SizeOf announced");
      const auto back = Marshaller::Decode(again, connection, brokers);
      Check(again->remaining() == 0, "re-decoding left bytes of the re-encoding unread");
      Check(back == value, "a value did not survive encoding and decoding");
    }
  } catch (const std::runtime_error&) {
  }
}

inline void FuzzSettingKeysMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::SettingKeysMarshaller>(data, size);
}
inline void FuzzSettingValuesMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::SettingValuesMarshaller>(data, size);
}
inline void FuzzSettingItemMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::SettingItemMarshaller>(data, size);
}
inline void FuzzSettingItemsMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::SettingItemsMarshaller>(data, size);
}
inline void FuzzSettingValuesListMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::SettingValuesListMarshaller>(data, size);
}
inline void FuzzPossibleValuesMarshaller(const uint8_t* data, size_t size) {
  DecodeValuesUntilEnd<zeb::PossibleValuesMarshaller>(data, size);
}

// A small, deterministic implementation for the stubs to call: it answers from
// its arguments alone, so an input behaves the same whatever ran before it.
class FakeSettings final : public zeb::ISettings {
 public:
  std::vector<zeb::SettingItem> getSetting(const zeb::SettingKeys& keys) override {
    std::vector<zeb::SettingItem> items;
    for (const std::string& key : keys) items.emplace_back(key, key + "=value");
    return items;
  }
  void setSetting(const std::vector<zeb::SettingItem>&) override {}
  zeb::PossibleValues getPossibleValues(const std::string& key) override {
    return zeb::PossibleValues(zeb::SettingKeys{key, "sub"},
                               {zeb::SettingValues{key}, zeb::SettingValues{}});
  }
};

class FakeZebServer final : public zeb::IZebServer {
 public:
  // Answers a null reference for "null" (it has no wire form), and one of two
  // domains otherwise, so that references to the same object cross twice.
  std::shared_ptr<zeb::ISettings> getSettingsServer(const std::string& name) override {
    if (name == "null") return nullptr;
    return name.size() % 2 == 0 ? even_ : odd_;
  }

 private:
  std::shared_ptr<zeb::ISettings> even_ = std::make_shared<FakeSettings>();
  std::shared_ptr<zeb::ISettings> odd_ = std::make_shared<FakeSettings>();
};

// The objects shared by every input of the stub and dispatch targets.
struct ServerFixture {
  std::shared_ptr<zeb::InterfaceBrokers> brokers = zeb::MakeInterfaceBrokers();
  std::shared_ptr<zeb::IZebServer> server = std::make_shared<FakeZebServer>();
  std::shared_ptr<zeb::ISettings> settings = std::make_shared<FakeSettings>();

  static ServerFixture& Get() {
    static ServerFixture fixture;
    return fixture;
  }

  // A fresh server end per input: the stub table starts empty every time.
  std::shared_ptr<vorn::ConnectionHandler> NewServerEnd() const {
    auto connection =
        std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kServer);
    auto brokers_copy = brokers;
    auto server_copy = server;
    connection->SetRootStubMaker([brokers_copy, server_copy](
                                     std::shared_ptr<vorn::ConnectionHandler> end) {
      return brokers_copy->broker->makeZebServerStub(static_cast<void*>(server_copy.get()), 0,
                                                     end, brokers_copy, server_copy);
    });
    return connection;
  }

  std::shared_ptr<vorn::IStub> SettingsStubOn(
      const std::shared_ptr<vorn::ConnectionHandler>& connection) const {
    auto brokers_copy = brokers;
    auto settings_copy = settings;
    return connection->GetOrCreateStub(
        static_cast<void*>(settings.get()), "Settings",
        [brokers_copy, settings_copy](void* address, int32_t id,
                                      std::shared_ptr<vorn::ConnectionHandler> end) {
          return brokers_copy->broker->makeSettingsStub(address, id, end, brokers_copy,
                                                        settings_copy);
        });
  }

  std::shared_ptr<vorn::IStub> ZebServerStubOn(
      const std::shared_ptr<vorn::ConnectionHandler>& connection) const {
    auto brokers_copy = brokers;
    auto server_copy = server;
    return connection->GetOrCreateStub(
        static_cast<void*>(server.get()), "ZebServer",
        [brokers_copy, server_copy](void* address, int32_t id,
                                    std::shared_ptr<vorn::ConnectionHandler> end) {
          return brokers_copy->broker->makeZebServerStub(address, id, end, brokers_copy,
                                                         server_copy);
        });
  }
};

// A reply is allocated with the exact size of what is written into it.
inline void CheckReply(const std::shared_ptr<vorn::ByteStream>& reply) {
  if (reply) Check(reply->size() == reply->capacity(), "a reply was not filled to its size");
}

// Receive of a stub, with the input as the bytes after the object id.
inline void ReceiveOnStub(const std::shared_ptr<vorn::ConnectionHandler>& connection,
                          const std::shared_ptr<vorn::IStub>& stub, const uint8_t* data,
                          size_t size) {
  try {
    CheckReply(stub->Receive(StreamOf(data, size), connection));
  } catch (const std::runtime_error&) {
  }
  // Stubs hold their connection: only Close breaks the cycle, as the transport
  // does when the peer goes.
  connection->Close();
}

inline void FuzzSettingsStubReceive(const uint8_t* data, size_t size) {
  const ServerFixture& fixture = ServerFixture::Get();
  auto connection = fixture.NewServerEnd();
  ReceiveOnStub(connection, fixture.SettingsStubOn(connection), data, size);
}

inline void FuzzZebServerStubReceive(const uint8_t* data, size_t size) {
  const ServerFixture& fixture = ServerFixture::Get();
  auto connection = fixture.NewServerEnd();
  ReceiveOnStub(connection, fixture.ZebServerStubOn(connection), data, size);
}

// The interface-reference marshallers, at either end of a connection: the
// first byte picks the end (the server end has a stub of each interface
// registered), the rest are object ids.
template <typename Marshaller>
void DecodeReferencesUntilEnd(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const ServerFixture& fixture = ServerFixture::Get();
  const bool server_end = (data[0] & 1) != 0;
  auto connection = server_end ? fixture.NewServerEnd()
                               : std::make_shared<vorn::ConnectionHandler>(
                                     vorn::ConnectionHandler::Role::kClient);
  if (server_end) {
    fixture.ZebServerStubOn(connection);
    fixture.SettingsStubOn(connection);
  }
  auto stream = StreamOf(data + 1, size - 1);
  try {
    while (stream->remaining() > 0) {
      const size_t before = stream->position();
      const auto value = Marshaller::Decode(stream, connection, fixture.brokers);
      Check(stream->position() - before == 4, "a reference is not 4 bytes on the wire");
    }
  } catch (const std::runtime_error&) {
  }
  connection->Close();
}

inline void FuzzZebServerMarshaller(const uint8_t* data, size_t size) {
  DecodeReferencesUntilEnd<zeb::ZebServerMarshaller>(data, size);
}
inline void FuzzSettingsMarshaller(const uint8_t* data, size_t size) {
  DecodeReferencesUntilEnd<zeb::SettingsMarshaller>(data, size);
}

// A whole conversation on one server end: the input is a series of requests,
// each a 2-byte little-endian length and that many bytes (object id first), as
// a client would send them one after another. Object ids that earlier requests
// created (getSettingsServer) and released (release calls) stay meaningful, so
// the fuzzer reaches the reference counting and the table, not only decoding.
inline void FuzzServerDispatch(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  const ServerFixture& fixture = ServerFixture::Get();
  const size_t held_before = vorn::HeldStubCountForTesting();
  auto connection = fixture.NewServerEnd();
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    CheckReply(connection->Dispatch(StreamOf(data + at, length)));
    at += length;
  }
  connection->Close();
  Check(vorn::HeldStubCountForTesting() == held_before,
        "the process-wide stub count did not come back after the connection closed");
}

// What a client reads from a server that may be hostile: the replies to
// Connect's root query and to every proxy operation. The input is the series
// of replies, each a 2-byte little-endian length and that many bytes; once
// they run out the connection reads as lost. The scripted connection takes the
// place of the transport through the connector's test observer.
class ScriptedConnection final : public vorn::ConnectionHandler {
 public:
  ScriptedConnection(const uint8_t* data, size_t size)
      : vorn::ConnectionHandler(Role::kClient), data_(data), size_(std::min(size, kMaxInputBytes)) {}

  std::shared_ptr<vorn::ByteStream> Send(std::shared_ptr<vorn::ByteStream>, bool) override {
    if (at_ + 2 > size_) return nullptr;
    const size_t length = std::min<size_t>(data_[at_] | (data_[at_ + 1] << 8), size_ - at_ - 2);
    auto reply = StreamOf(data_ + at_ + 2, length);
    at_ += 2 + length;
    return reply;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class ScriptedConnectorObserver final : public vorn::ConnectorObserverForTesting {
 public:
  explicit ScriptedConnectorObserver(std::shared_ptr<vorn::ConnectionHandler> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<vorn::ConnectionHandler> OnConnectImpl(const std::string&, const std::string&,
                                                         const std::vector<std::string>&) override {
    return connection_;
  }

 private:
  std::shared_ptr<vorn::ConnectionHandler> connection_;
};

inline void FuzzClientReplies(const uint8_t* data, size_t size) {
  auto connection = std::make_shared<ScriptedConnection>(data, size);
  vorn::SetConnectorObserverForTesting(std::make_shared<ScriptedConnectorObserver>(connection));
  try {
    if (auto root = zeb::IZebServer::Connect()) {
      if (auto settings = root->getSettingsServer("domain")) {
        (void)settings->getSetting(zeb::SettingKeys{"a", "b"});
        (void)settings->getPossibleValues("k");
        settings->setSetting({{"k", "v"}});
        // The same reference again: the proxy already held must come back.
        auto again = root->getSettingsServer("domain");
        (void)again;
      }
    }
  } catch (const std::runtime_error&) {
  }
  vorn::SetConnectorObserverForTesting(nullptr);
  connection->Close();
}

// The socket transport's readers get their bytes from a socket: a socketpair
// whose far end has been handed the input and then shut, so every read ends in
// data or end-of-file and never waits.
class FedSocket {
 public:
  FedSocket(const uint8_t* data, size_t size) {
    if (size > kMaxInputBytes) size = kMaxInputBytes;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      throw std::logic_error("socketpair failed");
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fds_[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::logic_error("cannot feed the socket");
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds_[1], SHUT_WR);
  }
  ~FedSocket() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

namespace uds = brel::shelf::vorn::uds;

// Frames until the bytes run out. The first byte sets the payload limit (so
// that both sides of it are reached with small inputs); the low bit of each
// frame's sequence number picks reading or skipping its payload.
inline void FuzzFrameReader(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint32_t limit = static_cast<uint32_t>(data[0]) * 64;
  FedSocket socket(data + 1, size - 1);
  uds::FrameReader reader(socket.fd());
  std::string error;
  for (;;) {
    uds::FrameHeader header;
    if (reader.ReadHeader(limit, uds::Deadline::Never(), &header, &error) != uds::IoStatus::kOk) {
      break;
    }
    Check(header.length <= limit, "a header past the payload limit was accepted");
    if (header.sequence & 1) {
      if (reader.SkipPayload(uds::Deadline::Never(), &error) != uds::IoStatus::kOk) break;
    } else {
      std::shared_ptr<vorn::ByteStream> payload;
      if (reader.ReadPayload(uds::Deadline::Never(), &payload, &error) != uds::IoStatus::kOk) {
        break;
      }
      Check(payload && payload->size() == header.length && payload->remaining() == header.length,
            "a payload does not hold the length its header announced");
    }
  }
}

// A hello that decodes is canonical: encoding what was decoded gives back the
// very bytes (no trailing bytes, no slack in any length).
inline void FuzzClientHello(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  uds::ClientHello hello;
  std::string error;
  if (uds::DecodeClientHello(data, size, &hello, &error)) {
    Check(uds::EncodeClientHello(hello) == std::vector<uint8_t>(data, data + size),
          "a decoded client hello does not re-encode to its bytes");
  } else {
    Check(!error.empty(), "a refused client hello gave no reason");
  }
}

inline void FuzzServerHello(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  uds::ServerHello hello;
  std::string error;
  if (uds::DecodeServerHello(data, size, &hello, &error)) {
    Check(uds::EncodeServerHello(hello) == std::vector<uint8_t>(data, data + size),
          "a decoded server hello does not re-encode to its bytes");
  } else {
    Check(!error.empty(), "a refused server hello gave no reason");
  }
}

// The server's side of the first exchange, reading whatever a client sends.
inline void FuzzHelloAsServer(const uint8_t* data, size_t size) {
  FedSocket socket(data, size);
  uds::FrameReader reader(socket.fd());
  uds::ClientHello hello;
  std::string error;
  const uds::HelloAnswer answer{"ZEB", "checksum", {"zeb"}, {}};
  if (uds::AnswerHelloAsServer(socket.fd(), reader, answer,
                               uds::Deadline::After(std::chrono::milliseconds(500)), &hello,
                               &error)) {
    Check(hello.component == "ZEB", "a hello for another component was accepted");
  } else {
    Check(!error.empty(), "a refused hello gave no reason");
  }
}

// The client's side: a server (or whatever listens on the socket) answers.
inline void FuzzHelloAsClient(const uint8_t* data, size_t size) {
  FedSocket socket(data, size);
  uds::FrameReader reader(socket.fd());
  const uds::ClientHello hello{uds::kTransportProtocolVersion, "ZEB", "", {"zeb"}, {}};
  try {
    uds::ExchangeHelloAsClient(socket.fd(), reader, hello,
                               uds::Deadline::After(std::chrono::milliseconds(500)));
  } catch (const std::runtime_error&) {
  }
}

// The reader of the shared-memory region, over whatever a peer left in it and
// wrote between reads. The input is a list of steps of 5 bytes: a control word
// (byte % 64, of the control block's 64 words) and a value to store there;
// after each step both slots are read (the reply slot as a client that takes
// failures there reads it, both with a large area of 64 KiB), and a message
// read is written back (as the other side's reply would be). Each message
// must lie within its slot or its large area.
inline void FuzzShmRegionReader(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  constexpr uint32_t kLargeArea = 64 * 1024;
  static uds::UniqueFd memfd;
  static uds::ShmRegion region = uds::ShmRegion::Create(&memfd);
  static uds::UniqueFd large_memfd;
  static const uds::ShmLargeRegion large = uds::ShmLargeRegion::Create(kLargeArea, &large_memfd);
  auto* words = reinterpret_cast<std::atomic<uint32_t>*>(region.control());
  for (size_t i = 0; i < 64; ++i) words[i].store(0, std::memory_order_relaxed);
  for (size_t at = 0; at + 5 <= size; at += 5) {
    uint32_t value;
    std::memcpy(&value, data + at + 1, 4);
    words[data[at] % 64].store(value, std::memory_order_relaxed);
    for (bool request : {true, false}) {
      uds::ShmSlot& slot = request ? region.control()->request : region.control()->reply;
      uint8_t* payload = request ? region.request_payload() : region.reply_payload();
      const uds::LargeArea area =
          request ? large.request_area(kLargeArea) : large.reply_area(kLargeArea);
      uint32_t sequence = 0;
      std::shared_ptr<vorn::ByteStream> message;
      std::string error;
      switch (uds::ReadSlot(slot, payload, &sequence, &message, &error, nullptr, !request, area)) {
        case uds::SlotRead::kMessage:
        case uds::SlotRead::kFailure: {
          Check(message->size() <= kLargeArea, "a message larger than its large area");
          uint32_t state = 0;
          Check(uds::WriteSlot(slot, payload, sequence + 1, message->data(),
                               static_cast<uint32_t>(message->size()), &state, nullptr,
                               uds::kSlotFull, area),
                "a slot just emptied refused a message");
          break;
        }
        case uds::SlotRead::kBroken:
          Check(!error.empty(), "a broken slot gave no reason");
          break;
        case uds::SlotRead::kEmpty:
          break;
      }
    }
  }
}

#if ZEB_FUZZ_WITH_SCHEMA
// The daemon's schema file reader: any text must either load or be refused
// with a SchemaError; nothing the JSON library throws may get past it. A
// schema that loads keeps its promises: every default fits its key's rule,
// a refusal names its key, and its text reads back as the same schema. The
// bytes after the first NUL (none in valid JSON) are a value to check.
// --- The extended module's bulk forms, read in place ----------------------

// Reads what one reader of views consumed, writes it back from the views and
// requires the very bytes: a view that points anywhere but at the bytes it
// was read from (or past them) fails here or under the sanitizers.
template <typename Read, typename Write>
void RoundTripInPlace(const uint8_t* data, size_t size, Read read, Write write) {
  const auto stream = StreamOf(data, size);
  try {
    const size_t bytes = read(*stream);
    const std::vector<uint8_t> consumed = Consumed(*stream, 0);
    Check(bytes == consumed.size(), "the bytes of what was read are not those it was read from");
    vorn::ByteStream again(bytes);
    write(again);
    Check(again.size() == bytes, "writing back wrote another number of bytes");
    Check(Written(again) == consumed, "what was read in place did not write back the same bytes");
  } catch (const std::runtime_error&) {
  }
}

// A bulk write's items, as a server reads them.
inline void FuzzZebxBulkItems(const uint8_t* data, size_t size) {
  namespace zd = brel::iface::zebx::detail;
  std::vector<brel::iface::zebx::ItemView> items;
  RoundTripInPlace(
      data, size,
      [&](vorn::ByteStream& s) {
        zd::ReadItems(s, items);
        return zd::ItemsBytes(items);
      },
      [&](vorn::ByteStream& s) { zd::WriteItems(s, items); });
}

// A bulk read's request, as a server reads it.
inline void FuzzZebxBulkRequest(const uint8_t* data, size_t size) {
  namespace zd = brel::iface::zebx::detail;
  std::vector<std::string_view> keys;
  brel::iface::zebx::ReadRequest request;
  RoundTripInPlace(
      data, size,
      [&](vorn::ByteStream& s) {
        zd::ReadRequestIn(s, keys, &request);
        return zd::RequestBytes(request);
      },
      [&](vorn::ByteStream& s) { zd::WriteRequest(s, request); });
}

// A bulk read's answer, as a client reads a server's.
inline void FuzzZebxBulkReply(const uint8_t* data, size_t size) {
  namespace zebx = brel::iface::zebx;
  namespace zd = zebx::detail;
  std::vector<zebx::EntryView> entries;
  zd::ReplyView view;
  RoundTripInPlace(
      data, size,
      [&](vorn::ByteStream& s) {
        view = zd::ReadReply(s, entries);
        size_t bytes = zd::kReplyHeaderBytes;
        for (const auto& e : entries) {
          bytes += zebx::EntryWriter::kBytesPerEntry + e.key.size() + e.value.size();
        }
        return bytes;
      },
      [&](vorn::ByteStream& s) {
        zebx::EntryWriter::State state(s, 0);
        zebx::EntryWriter writer(state);
        writer.SetMark(view.mark);
        for (const auto& e : entries) {
          Check(writer.Add(e.key, e.value, e.revision, e.source), "an entry read did not fit back");
        }
        state.more = view.more;
        state.Finish();
      });
}

// A value of one of the extended module's generic codecs, as its reader gets
// it: whatever decodes must take SizeOf bytes and encode back to exactly the
// bytes it was read from.
template <typename T>
void RoundTripCodec(const uint8_t* data, size_t size) {
  const auto stream = StreamOf(data, size);
  try {
    const T value = vorn::Codec<T>::Decode(stream, nullptr);
    const std::vector<uint8_t> consumed = Consumed(*stream, 0);
    Check(vorn::Codec<T>::SizeOf(value) == consumed.size(),
          "SizeOf differs from the bytes Decode consumed");
    auto again = std::make_shared<vorn::ByteStream>(consumed.size());
    vorn::Codec<T>::Encode(again, value, nullptr);
    Check(Written(*again) == consumed, "re-encoding differs from the bytes decoded");
  } catch (const std::runtime_error&) {
  }
}

// A watch set's add, as a server reads it.
inline void FuzzZebxWatchSetEntries(const uint8_t* data, size_t size) {
  RoundTripCodec<std::vector<brel::iface::zebx::WatchSetEntry>>(data, size);
}

// A watch set's answer, as a client reads a server's.
inline void FuzzZebxWatchSetBatch(const uint8_t* data, size_t size) {
  RoundTripCodec<brel::iface::zebx::WatchSetBatch>(data, size);
}

inline void FuzzDaemonSchema(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string value = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  std::optional<::zeb::settingsd::SettingsSchema> schema;
  try {
    schema.emplace(::zeb::settingsd::SettingsSchema::Parse(text, "fuzz-input"));
  } catch (const ::zeb::settingsd::SchemaError&) {
    return;
  }
  (void)schema->Find("default", "display.theme");
  for (const auto& named : schema->Entries()) {
    const ::zeb::settingsd::KeySchema& entry = *named.entry;
    if (entry.rule && entry.default_value) {
      Check(entry.rule->Fits(*entry.default_value), "a default that does not fit was loaded");
    }
    const std::string domain = named.domain.empty() || named.domain.back() != '*'
                                   ? named.domain
                                   : named.domain.substr(0, named.domain.size() - 1) + "x";
    Check(schema->Lookup(domain, named.key) != nullptr, "an entry is not found in its domain");
    const std::string refusal = schema->ForDomain(domain).Refusal(named.key, value);
    Check(refusal.empty() || refusal.rfind(::zeb::settingsd::ShownKey(named.key) + ": ", 0) == 0,
          "a refusal does not begin with its key");
    Check(refusal.empty() == (!entry.rule || entry.rule->Fits(value)) ||
              schema->Lookup(domain, named.key) != &entry,
          "a refusal disagrees with the rule");
  }
  try {
    const auto again = ::zeb::settingsd::SettingsSchema::Parse(schema->text(), "again");
    Check(again.text() == schema->text(), "the schema's text reads back differently");
  } catch (const ::zeb::settingsd::SchemaError&) {
    Check(false, "the schema's text does not read back");
  }
}

// etcd's answers as the daemon's client reads them: any bytes decode or are
// refused with an EtcdError; nothing the JSON library throws gets past.
inline void FuzzEtcdGateway(const uint8_t* data, size_t size) {
  namespace gateway = ::zeb::settingsd::etcd::gateway;
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)gateway::DecodeRange(text);
  } catch (const ::zeb::settingsd::etcd::EtcdError&) {
  }
  try {
    (void)gateway::DecodeTxn(text);
  } catch (const ::zeb::settingsd::etcd::EtcdError&) {
  }
  try {
    (void)gateway::DecodeWatchLine(text);
  } catch (const ::zeb::settingsd::etcd::EtcdError&) {
  }
  (void)gateway::DecodeError(503, text);
  std::string bytes;
  if (gateway::DecodeBase64(text, &bytes)) {
    std::string again;
    Check(gateway::DecodeBase64(gateway::EncodeBase64(bytes), &again) && again == bytes,
          "base64 does not round-trip");
  }
}

// A few users and groups, so that the policy's names resolve without the
// system's directory (which would make every input a lookup).
class FuzzUserDirectory final : public ::zeb::settingsd::UserDirectory {
 public:
  std::optional<uid_t> UserId(const std::string& name) const override {
    if (name == "root") return 0;
    if (name == "alice") return 1000;
    return std::nullopt;
  }
  std::optional<gid_t> GroupId(const std::string& name) const override {
    if (name == "netdev") return 108;
    return std::nullopt;
  }
  std::optional<std::string> UserName(uid_t uid) const override {
    if (uid == 1000) return std::string("alice");
    return std::nullopt;
  }
};

// The daemon's policy file reader: any text must either load or be refused
// with a PolicyError; a policy that loads decides for anyone without
// throwing, and never refuses root.
inline void FuzzDaemonPolicy(const uint8_t* data, size_t size) {
  namespace settingsd = ::zeb::settingsd;
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const FuzzUserDirectory directory;
  try {
    const auto policy = settingsd::AccessPolicy::Parse(text, "fuzz-input", 999, directory);
    const settingsd::Principal alice{1000, 1000, {108}, std::string("alice")};
    const settingsd::Principal nameless{4242, 4242, {}, std::nullopt};
    for (const char* domain : {"network", "user.alice", "display.main", ""}) {
      for (const auto right : {settingsd::Right::kRead, settingsd::Right::kWrite}) {
        (void)policy.Decide(alice, domain, right).AllowsKey("locked.x");
        (void)policy.Decide(nameless, domain, right).AllowsSomeKey();
        Check(policy.Decide(settingsd::Principal{}, domain, right).AllowsEveryKey(),
              "the policy refused root");
      }
    }
  } catch (const settingsd::PolicyError&) {
  }
}
#endif

struct Target {
  const char* name;
  void (*run)(const uint8_t* data, size_t size);
};

// Every target, by the name its binary, seed corpus and regression folder use.
inline const std::vector<Target>& AllTargets() {
  static const std::vector<Target> targets = {
      {"int_marshaller", FuzzIntMarshaller},
      {"byte_marshaller", FuzzByteMarshaller},
      {"string_marshaller", FuzzStringMarshaller},
      {"setting_keys_marshaller", FuzzSettingKeysMarshaller},
      {"setting_values_marshaller", FuzzSettingValuesMarshaller},
      {"setting_item_marshaller", FuzzSettingItemMarshaller},
      {"setting_items_marshaller", FuzzSettingItemsMarshaller},
      {"setting_values_list_marshaller", FuzzSettingValuesListMarshaller},
      {"possible_values_marshaller", FuzzPossibleValuesMarshaller},
      {"zeb_server_marshaller", FuzzZebServerMarshaller},
      {"settings_marshaller", FuzzSettingsMarshaller},
      {"zeb_server_stub_receive", FuzzZebServerStubReceive},
      {"settings_stub_receive", FuzzSettingsStubReceive},
      {"server_dispatch", FuzzServerDispatch},
      {"client_replies", FuzzClientReplies},
      {"frame_reader", FuzzFrameReader},
      {"client_hello", FuzzClientHello},
      {"server_hello", FuzzServerHello},
      {"hello_as_server", FuzzHelloAsServer},
      {"hello_as_client", FuzzHelloAsClient},
      {"shm_region_reader", FuzzShmRegionReader},
      {"zebx_bulk_items", FuzzZebxBulkItems},
      {"zebx_bulk_request", FuzzZebxBulkRequest},
      {"zebx_bulk_reply", FuzzZebxBulkReply},
      {"zebx_watch_set_entries", FuzzZebxWatchSetEntries},
      {"zebx_watch_set_batch", FuzzZebxWatchSetBatch},
#if ZEB_FUZZ_WITH_SCHEMA
      {"daemon_schema", FuzzDaemonSchema},
      {"etcd_gateway", FuzzEtcdGateway},
      {"daemon_policy", FuzzDaemonPolicy},
#endif
  };
  return targets;
}

inline const Target* FindTarget(const std::string& name) {
  for (const Target& target : AllTargets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace zeb_fuzz

#endif  // ZEB_FUZZ_TARGETS_H
