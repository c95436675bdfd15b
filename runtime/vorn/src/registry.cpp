/*
 * Keeps the process-wide table of published servers by component and builds server ends from it.
 * Owners may share a component while their module lists do not overlap, and each registration has
 * its own live flag. MakeServerEnd copies the flags into a connection's routing; when a root is
 * wanted, MakeRootStub finds the registration by its flag and wraps the factory's stub in a gate
 * that reads the same flag. Unregistering clears the flag, which shuts existing gates and stops
 * new roots. The mutex is recursive because a factory may register again on the same thread.
 */
#include "registry.h"

#include <algorithm>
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
    // The acquire load pairs with the release store made on withdrawal. From then on a request
    // gets null and never reaches the root.
    if (!live_->load(std::memory_order_acquire)) return nullptr;
    return root_->Receive(std::move(request), std::move(connection));
  }
  // Reference counts pass through even after withdrawal, so the root's count stays right as
  // clients let go.
  void IncreaseReferenceCount() override { root_->IncreaseReferenceCount(); }
  int32_t DecreaseReferenceCount(int32_t amount) override {
    return root_->DecreaseReferenceCount(amount);
  }
  bool IsValid() override { return live_->load(std::memory_order_acquire) && root_->IsValid(); }

 private:
  const std::shared_ptr<IStub> root_;
  // Shared with the table's entry, so it stays readable after that entry is erased.
  const Registry::LiveFlag live_;
};

}  // namespace

Registry& Registry::Instance() {
  // Never destroyed: connectors of other libraries unregister from their
  // static destructors, which may run after ours.
  static auto* registry = new Registry();
  return *registry;
}

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Returns true only when the component had no entry yet; joining or replacing returns false. All
// conflicts are checked before the table changes, so a throw leaves it as it was.
bool Registry::Register(Registration registration) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(registration.component);
  if (it == entries_.end()) {
    // Copied because the registration is moved away before the key is needed.
    std::string component = registration.component;
    Entry entry;
    // Set once, by the registration that creates the entry, and kept even if that owner later
    // withdraws; it decides who serves module id 0.
    if (!registration.modules.empty()) entry.first_module = registration.modules.front();
    entry.registrations.push_back(
        Published{std::move(registration), std::make_shared<std::atomic<bool>>(true)});
    entries_.emplace(std::move(component), std::move(entry));
    return true;
  }
  Entry& entry = it->second;
  Published* own = nullptr;
  for (Published& published : entry.registrations) {
    const Registration& other = published.registration;
    if (other.owner == registration.owner) {
      // Only remembered here: a later entry may still conflict, and then the old registration must
      // stay in place.
      own = &published;
      continue;
    }
    // A registration without modules claims the whole component, so it cannot share it with
    // another owner.
    if (other.modules.empty() || registration.modules.empty()) {
      throw std::runtime_error("vorn: component " + Quoted(registration.component) +
                               " is already registered by another connector in this process");
    }
    for (const std::string& module : registration.modules) {
      if (std::find(other.modules.begin(), other.modules.end(), module) != other.modules.end()) {
        throw std::runtime_error("vorn: module " + Quoted(module) + " of component " +
                                 Quoted(registration.component) +
                                 " is already registered by another connector in this process");
      }
    }
  }
  // The live flag is kept, so connections made earlier stay routed here and get their next root
  // from the new factory.
  if (own != nullptr) {
    // Swapped so the replaced factory is destroyed outside the lock.
    std::swap(own->registration, registration);
    return false;
  }
  entry.registrations.push_back(
      Published{std::move(registration), std::make_shared<std::atomic<bool>>(true)});
  return false;
}

// Null means the table took the listener. Getting it back means the component is gone, already has
// a listener, or is not held by this owner, and the caller still owns it.
std::unique_ptr<SocketListener> Registry::AttachListener(uint64_t owner,
                                                         const std::string& component,
                                                         std::unique_ptr<SocketListener> listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end() || it->second.listener) return listener;
  const auto& registrations = it->second.registrations;
  const bool held = std::any_of(registrations.begin(), registrations.end(),
                                [owner](const Published& p) { return p.registration.owner == owner; });
  if (!held) return listener;
  it->second.listener = std::move(listener);
  return nullptr;
}

// Listeners are handed to the caller, so they are not destroyed under the lock. A shared component
// keeps its listener until its last registration goes.
std::vector<std::unique_ptr<SocketListener>> Registry::UnregisterAll(uint64_t owner) {
  std::vector<std::unique_ptr<SocketListener>> listeners;
  std::vector<Registration> withdrawn;  // destroyed after the lock
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& registrations = it->second.registrations;
    for (auto r = registrations.begin(); r != registrations.end();) {
      if (r->registration.owner == owner) {
        // Cleared before the entry is erased; gates hold the flag themselves and see the change.
        r->live->store(false, std::memory_order_release);
        withdrawn.push_back(std::move(r->registration));
        r = registrations.erase(r);
      } else {
        ++r;
      }
    }
    if (registrations.empty()) {
      if (it->second.listener) listeners.push_back(std::move(it->second.listener));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return listeners;
}

std::unique_ptr<SocketListener> Registry::Unregister(uint64_t owner, const std::string& component) {
  // Declared before the lock guard, since locals are destroyed in reverse order: the factory's
  // destructor then runs with the mutex free.
  Registration withdrawn;  // destroyed after the lock
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end()) return nullptr;
  auto& registrations = it->second.registrations;
  auto r = std::find_if(registrations.begin(), registrations.end(),
                        [owner](const Published& p) { return p.registration.owner == owner; });
  if (r == registrations.end()) return nullptr;
  r->live->store(false, std::memory_order_release);
  withdrawn = std::move(r->registration);
  registrations.erase(r);
  // Other owners still serve this component, so its listener stays and the caller gets null.
  if (!registrations.empty()) return nullptr;
  std::unique_ptr<SocketListener> listener = std::move(it->second.listener);
  entries_.erase(it);
  return listener;
}

ServerEnd Registry::MakeServerEnd(const std::string& component) {
  ServerEnd end;
  std::vector<LiveFlag> lives;       // per registration, in order
  std::vector<int> root_of_module;   // per module of the connection: its registration
  int first_root = -1;               // module id 0's registration
  std::vector<std::string> modules;
  size_t max_stubs = ConnectionHandler::kDefaultMaxStubs;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = entries_.find(component);
    // An unknown component yields an end whose connection was never set.
    if (it == entries_.end()) return end;
    const Entry& entry = it->second;
    for (const Published& published : entry.registrations) {
      const int index = static_cast<int>(lives.size());
      lives.push_back(published.live);
      for (const std::string& module : published.registration.modules) {
        if (module == entry.first_module) first_root = index;
        modules.push_back(module);
        // Registrations with modules {a, b} and {c} give {0, 0, 1} here.
        root_of_module.push_back(index);
      }
    }
    // Falls back to the oldest remaining registration when nobody holds the first module. Index 0
    // exists because an entry is erased together with its last registration.
    const int announced = first_root >= 0 ? first_root : 0;
    end.checksum = entry.registrations[static_cast<size_t>(announced)].registration.checksum;
    max_stubs = entry.registrations[static_cast<size_t>(announced)].registration.max_stubs;
  }
  end.connection =
      std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kServer, std::move(modules));
  end.connection->SetMaxStubs(max_stubs);
  ConnectionHandler::RootRouting routing;
  if (lives.size() == 1) {
    // With a single registration every module id leads to it, even one outside its list.
    routing.route = [](uint8_t) { return 0; };
  } else {
    routing.route = [first_root, root_of_module = std::move(root_of_module)](uint8_t module_id) {
      // Ids of listed modules start at 1: with {0, 0, 1}, id 3 reads index 2 and gives
      // registration 1, while id 4 gives -1. Id 0 also gives -1 if the first module's owner has
      // withdrawn.
      if (module_id == 0) return first_root;
      const size_t i = static_cast<size_t>(module_id) - 1;
      return i < root_of_module.size() ? root_of_module[i] : -1;
    };
  }
  // The maker holds no reference to the connection (it is handed one per
  // call), so it adds no cycle.
  routing.make = [component, lives = std::move(lives)](
                     int index, std::shared_ptr<ConnectionHandler> connection) {
    // Looks the registration up again at call time, so a replaced factory or a withdrawal takes
    // effect on open connections. An index outside the list makes at() throw.
    return Registry::Instance().MakeRootStub(component, lives.at(static_cast<size_t>(index)),
                                             std::move(connection));
  };
  end.connection->SetRootRouting(std::move(routing));
  return end;
}

std::shared_ptr<IStub> Registry::MakeRootStub(const std::string& component, const LiveFlag& live,
                                              std::shared_ptr<ConnectionHandler> connection) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(component);
  if (it == entries_.end()) return nullptr;
  const auto& registrations = it->second.registrations;
  auto r = std::find_if(registrations.begin(), registrations.end(),
                        [&live](const Published& p) { return p.live == live; });
  if (r == registrations.end()) return nullptr;
  // Copied so that a factory which re-registers on this thread cannot destroy
  // itself mid-call.
  StubFactory factory = r->registration.root_factory;
  // Read before the factory runs, because a registration made inside it may move the entries and
  // leave r dangling.
  void* address = r->registration.root_address;
  if (!factory) return nullptr;
  std::shared_ptr<IStub> root = factory(address, 0, std::move(connection));
  if (!root) return nullptr;
  return std::make_shared<RootGateStub>(std::move(root), live);
}

}  // namespace brel::shelf::vorn
