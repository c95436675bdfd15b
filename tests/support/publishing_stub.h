#ifndef ZEB_TESTS_SUPPORT_PUBLISHING_STUB_H
#define ZEB_TESTS_SUPPORT_PUBLISHING_STUB_H

// A counted stub that speaks a small protocol of the runtime's tests, after
// the object id:
//   byte 0  publish the object at the stub's address again (as
//           `interface_name`) and answer its id: a reference that crosses;
//   byte 1  release by the int that follows, as a proxy's release call does;
//   other   answer the byte.
// `Self` derives from it and is made by Factory() with (address, id,
// connection).

#include <cstdint>
#include <memory>
#include <utility>

#include "support/plain_stub.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"

namespace zeb_test {

template <typename Self>
class PublishingStub : public CountedStub, public std::enable_shared_from_this<Self> {
 public:
  PublishingStub(void* address, int32_t id,
                 std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
                 const char* interface_name)
      : CountedStub(id, address),
        address_(address),
        connection_(std::move(connection)),
        interface_name_(interface_name) {}

  std::shared_ptr<brel::shelf::vorn::ByteStream> Receive(
      std::shared_ptr<brel::shelf::vorn::ByteStream> request,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) override {
    namespace vorn = brel::shelf::vorn;
    const uint8_t op = vorn::ByteMarshaller::Decode(request, connection);
    if (op == 0) {
      auto stub = connection->GetOrCreateStub(address_, interface_name_, Factory());
      auto reply = connection->Allocate(4);
      vorn::IntMarshaller::Encode(reply, stub->GetObjectId(), connection);
      return reply;
    }
    if (op == 1) {
      const int32_t amount = vorn::IntMarshaller::Decode(request, connection);
      connection_->DecreaseStubReferenceCount(this->shared_from_this(), amount, interface_name_);
      return connection->Allocate(0);
    }
    BeforeAnswering();
    auto reply = connection->Allocate(1);
    vorn::ByteMarshaller::Encode(reply, op, connection);
    return reply;
  }

  static brel::shelf::vorn::StubFactory Factory() {
    return [](void* address, int32_t id,
              std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) {
      return std::make_shared<Self>(address, id, std::move(connection));
    };
  }

 protected:
  // Runs before the byte is answered.
  virtual void BeforeAnswering() {}

 private:
  void* const address_;
  // As a real stub holds its connection.
  const std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection_;
  const char* const interface_name_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_PUBLISHING_STUB_H
