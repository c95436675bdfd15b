#include "registry.h"

#include <stdexcept>
#include <utility>

namespace brel::shelf::vorn {

namespace {

// The root stub as a server end holds it: forwards to the stub the root
// factory made, but answers root queries only while the registration it was
// made for is published. Withdrawing a server thus closes its front door on
// connections made before, without touching the objects they already hold.
class RootGateStub final : public IStub {
 public:
  RootGateStub(std::shared_ptr<IStub> root, Registry::LiveFlag live)
      : root_(std::move(root)), live_(std::move(live)) {}

  int32_t GetObjectId() override { return root_->GetObjectId(); }
  void* GetObjectAddress() override { return root_->GetObjectAddress(); }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    if (!live_->load(std::memory_order_acquire)) return nullptr;
    return root_->Receive(std::move(request), std::move(connection));
  }
  void IncreaseReferenceCount() override { root_->IncreaseReferenceCount(); }
  int32_t DecreaseReferenceCount(int32_t amount) override {
    return root_->DecreaseReferenceCount(amount);
  }
  bool IsValid() override { return live_->load(std::memory_order_acquire) && root_->IsValid(); }

 private:
  const std::shared_ptr<IStub> root_;
  const Registry::LiveFlag live_;
};

}  // namespace

Registry& Registry::Instance() {
  // Never destroyed: connectors of other libraries unregister from their
  // static destructors, which may run after ours.
  static auto* registry = new Registry();
  return *registry;
}

bool Registry::Register(Registration registration) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(registration.component);
  if (it == entries_.end()) {
    std::string component = registration.component;
    entries_.emplace(std::move(component),
                     Entry{std::move(registration), std::make_shared<std::atomic<bool>>(true),
                           nullptr});
    return true;
  }
  if (it->second.registration.owner != registration.owner) {
    throw std::runtime_error("vorn: component \"" + registration.component +
                             "\" is already registered by another connector in this process");
  }
  // Swapped so the replaced factory is destroyed outside the lock.
  std::swap(it->second.registration, registration);
  return false;
}

std::unique_ptr<SocketListener> Registry::AttachListener(uint64_t owner,
                                                         const std::string& component,
                                                         std::unique_ptr<SocketListener> listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end() || it->second.registration.owner != owner || it->second.listener) {
    return listener;
  }
  it->second.listener = std::move(listener);
  return nullptr;
}

std::vector<std::unique_ptr<SocketListener>> Registry::UnregisterAll(uint64_t owner) {
  std::vector<std::unique_ptr<SocketListener>> listeners;
  std::vector<Registration> withdrawn;  // destroyed after the lock
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.registration.owner == owner) {
      it->second.live->store(false, std::memory_order_release);
      if (it->second.listener) listeners.push_back(std::move(it->second.listener));
      withdrawn.push_back(std::move(it->second.registration));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return listeners;
}

std::unique_ptr<SocketListener> Registry::Unregister(uint64_t owner, const std::string& component) {
  Registration withdrawn;  // destroyed after the lock
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end() || it->second.registration.owner != owner) return nullptr;
  it->second.live->store(false, std::memory_order_release);
  std::unique_ptr<SocketListener> listener = std::move(it->second.listener);
  withdrawn = std::move(it->second.registration);
  entries_.erase(it);
  return listener;
}

ServerEnd Registry::MakeServerEnd(const std::string& component) {
  ServerEnd end;
  LiveFlag live;
  std::vector<std::string> modules;
  size_t max_stubs = ConnectionHandler::kDefaultMaxStubs;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = entries_.find(component);
    if (it == entries_.end()) return end;
    live = it->second.live;
    modules = it->second.registration.modules;
    end.checksum = it->second.registration.checksum;
    max_stubs = it->second.registration.max_stubs;
  }
  end.connection =
      std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kServer, std::move(modules));
  end.connection->SetMaxStubs(max_stubs);
  // The maker holds no reference to the connection (it is handed one per
  // call), so it adds no cycle.
  end.connection->SetRootStubMaker(
      [component, live](std::shared_ptr<ConnectionHandler> connection) {
        return Registry::Instance().MakeRootStub(component, live, std::move(connection));
      });
  return end;
}

std::shared_ptr<IStub> Registry::MakeRootStub(const std::string& component, const LiveFlag& live,
                                              std::shared_ptr<ConnectionHandler> connection) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end() || it->second.live != live) return nullptr;
  // Copied so that a factory which re-registers on this thread cannot destroy
  // itself mid-call.
  StubFactory factory = it->second.registration.root_factory;
  void* address = it->second.registration.root_address;
  if (!factory) return nullptr;
  std::shared_ptr<IStub> root = factory(address, 0, std::move(connection));
  if (!root) return nullptr;
  return std::make_shared<RootGateStub>(std::move(root), live);
}

}  // namespace brel::shelf::vorn
