#include "zebstub/zebstub.h"

#include <limits>
#include <utility>
#include <vector>

#include "identity/identity.h"
#include "vorn/marshallers.h"
#include "wire/protocol.h"
#include "zeb/marshallers.h"
#include "report/report.h"
#include "zebmarshaller/list_scratch.h"
#include "zebmarshaller/value_codec.h"

namespace brel::iface::zeb {

using brel::shelf::vorn::IntMarshaller;
using brel::shelf::vorn::IStub;
using brel::shelf::vorn::StringMarshaller;

const std::string serverVersion = identity::kZebInterfaceVersion;

namespace {

// The count comes from the peer's release call, so the subtraction must not
// overflow: it saturates at the ends of the 32-bit range instead.
int32_t SubtractSaturating(int32_t count, int32_t amount) {
  const int64_t result = static_cast<int64_t>(count) - static_cast<int64_t>(amount);
  if (result < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (result > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(result);
}

// A raise at the top of the range stays there. A peer can bring the count up to
// INT32_MAX with one release call of INT32_MIN; the next crossing of the same
// reference must not overflow it.
int32_t AddOneSaturating(int32_t count) {
  return count == std::numeric_limits<int32_t>::max() ? count : count + 1;
}

// Release branch shared by both stubs: lower the stub's count by the proxy's
// whole count, then answer with an empty reply. The amount is read before the
// self-reference is taken, so a stub not held in shared ownership still
// consumes its whole request before bad_weak_ptr leaves. `self` keeps the stub
// alive while the runtime may drop it from its table.
template <typename Stub>
Stream ReleaseBranch(Stub& stub, const Connection& stored, const char* interfaceName,
                     Stream& request, const Connection& connection) {
  const int32_t amount = IntMarshaller::Read(*request);
  const std::shared_ptr<IStub> self = stub.shared_from_this();
  stored->DecreaseStubReferenceCount(self, amount, interfaceName);
  Stream reply = connection->Allocate(0);
  connection->Free(std::move(request));
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// ZebServerStub

ZebServerStub::ZebServerStub(void* objectAddress, int32_t objectId, Connection connection,
                             std::shared_ptr<InterfaceBrokers> brokers,
                             std::shared_ptr<IZebServer> implementation)
    : IStub(),
      objectAddress_(objectAddress),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      connection_(std::move(connection)),
      brokers_(std::move(brokers)),
      referenceCount_(1) {}

ZebServerStub::~ZebServerStub() = default;

int32_t ZebServerStub::GetObjectId() { return objectId_; }

void* ZebServerStub::GetObjectAddress() { return objectAddress_; }

Stream ZebServerStub::Receive(Stream request, Connection connection) {
  Stream reply;
  const int32_t methodId = detail::ReadMethodId(*request);
  switch (methodId) {
    case detail::kRootQuery: {
      // Any ZebServerStub answers the root query, whatever its object id.
      const int32_t size =
          ZebServerMarshaller::SizeOf(implementation_) + StringMarshaller::SizeOf(serverVersion);
      reply = connection->Allocate(size);
      connection->Free(std::move(request));
      ZebServerMarshaller::Encode(reply, implementation_, connection, brokers_);
      StringMarshaller::Write(*reply, serverVersion);
      break;
    }
    case detail::kZebServerRelease:
      reply = ReleaseBranch(*this, connection_, identity::kZebServerInterfaceName, request,
                            connection);
      break;
    case detail::kGetSettingsServer: {
      const std::string name(StringMarshaller::Read(*request));
      connection->Free(std::move(request));
      std::shared_ptr<ISettings> result = implementation_->getSettingsServer(name);
      reply = connection->Allocate(SettingsMarshaller::SizeOf(result));
      SettingsMarshaller::Encode(reply, result, connection, brokers_);
      break;
    }
    default:
      ZEB_REPORT_FATAL("brel::iface::zeb::ZebServerStub::Receive", "Unsupported method");
      // Every other branch gives the request back; this one must as well, or a
      // peer could make the stream outstanding forever with bad ids.
      connection->Free(std::move(request));
      break;
  }
  return reply;
}

void ZebServerStub::IncreaseReferenceCount() {
  referenceCount_ = AddOneSaturating(referenceCount_);
}

int32_t ZebServerStub::DecreaseReferenceCount(int32_t amount) {
  referenceCount_ = SubtractSaturating(referenceCount_, amount);
  if (referenceCount_ < 0) {
    ZEB_REPORT_FATAL("brel::iface::zeb::ZebServerStub::DecreaseReferenceCount",
                     "Negative reference count");
  }
  return referenceCount_;
}

bool ZebServerStub::IsValid() { return true; }

std::shared_ptr<IZebServer> ZebServerStub::GetImplementation() const { return implementation_; }

// ---------------------------------------------------------------------------
// SettingsStub

SettingsStub::SettingsStub(void* objectAddress, int32_t objectId, Connection connection,
                           std::shared_ptr<InterfaceBrokers> brokers,
                           std::shared_ptr<ISettings> implementation)
    : IStub(),
      objectAddress_(objectAddress),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      connection_(std::move(connection)),
      brokers_(std::move(brokers)),
      referenceCount_(1) {}

SettingsStub::~SettingsStub() = default;

int32_t SettingsStub::GetObjectId() { return objectId_; }

void* SettingsStub::GetObjectAddress() { return objectAddress_; }

Stream SettingsStub::Receive(Stream request, Connection connection) {
  Stream reply;
  const int32_t methodId = detail::ReadMethodId(*request);
  switch (methodId) {
    case detail::kSettingsRelease:
      reply = ReleaseBranch(*this, connection_, identity::kSettingsInterfaceName, request,
                            connection);
      break;
    case detail::kGetSetting: {
      detail::ListScratch<SettingKeys> scratch;
      SettingKeys& keys = scratch.list();
      wire::DecodeStringsReusing(*request, keys);
      connection->Free(std::move(request));
      detail::ListScratch<std::vector<SettingItem>, detail::ResultUse> kept;
      std::vector<SettingItem>& result = kept.list();
      result = implementation_->getSetting(keys);
      reply = connection->Allocate(wire::SizeOfItems(result));
      wire::EncodeItems(*reply, result);
      break;
    }
    case detail::kSetSetting: {
      detail::ListScratch<std::vector<SettingItem>> scratch;
      std::vector<SettingItem>& items = scratch.list();
      wire::DecodeItems(*request, items);
      connection->Free(std::move(request));
      implementation_->setSetting(items);
      reply = connection->Allocate(0);
      break;
    }
    case detail::kGetPossibleValues: {
      const std::string key(StringMarshaller::Read(*request));
      connection->Free(std::move(request));
      const PossibleValues result = implementation_->getPossibleValues(key);
      reply = connection->Allocate(wire::SizeOfPossibleValues(result));
      wire::EncodePossibleValues(*reply, result);
      break;
    }
    default:
      ZEB_REPORT_FATAL("brel::iface::zeb::SettingsStub::Receive", "Unsupported method");
      connection->Free(std::move(request));  // as in ZebServerStub::Receive
      break;
  }
  return reply;
}

void SettingsStub::IncreaseReferenceCount() {
  referenceCount_ = AddOneSaturating(referenceCount_);
}

int32_t SettingsStub::DecreaseReferenceCount(int32_t amount) {
  referenceCount_ = SubtractSaturating(referenceCount_, amount);
  if (referenceCount_ < 0) {
    ZEB_REPORT_FATAL("brel::iface::zeb::SettingsStub::DecreaseReferenceCount",
                     "Negative reference count");
  }
  return referenceCount_;
}

bool SettingsStub::IsValid() { return true; }

std::shared_ptr<ISettings> SettingsStub::GetImplementation() const { return implementation_; }

}  // namespace brel::iface::zeb
