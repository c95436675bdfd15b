#ifndef ZEB_TESTS_SUPPORT_FAKES_H
#define ZEB_TESTS_SUPPORT_FAKES_H

// Small stand-ins for the tests of the remote-object frame and the service:
//
//  FakeSettings     - an ISettings that records its calls and answers what the
//                     test set; optionally runs a hook or throws inside a call.
//  FakeZebServer    - an IZebServer that answers getSettingsServer with a fixed
//                     ISettings (or throws), and can publish itself: the
//                     register operations of IZebServer are protected, so only
//                     a derived class may call them.
//  ObservingBroker  - the default broker, recording every proxy and stub it
//                     makes (what it was given and what it returned).
//  RecordingObserver- a connector observer that logs every call on the
//                     Connector base and may hand ConnectImpl a connection.
//
// All of them may be called from the runtime's threads: each guards its
// records with a mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/testing.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zeb/values.h"

namespace zeb_test {

namespace zeb = brel::iface::zeb;
namespace vorn = brel::shelf::vorn;

class FakeSettings : public zeb::ISettings {
 public:
  std::vector<zeb::SettingItem> getSetting(const zeb::SettingKeys& keys) override {
    Enter("getSetting");
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(keys);
    return itemsToAnswer;
  }
  void setSetting(const std::vector<zeb::SettingItem>& items) override {
    Enter("setSetting");
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(items);
  }
  zeb::PossibleValues getPossibleValues(const std::string& key) override {
    Enter("getPossibleValues");
    std::lock_guard<std::mutex> lock(mutex_);
    possibleKeys_.push_back(key);
    return possibleToAnswer;
  }

  // Set before the calls; read inside them.
  std::vector<zeb::SettingItem> itemsToAnswer;
  zeb::PossibleValues possibleToAnswer;
  bool throwInCalls = false;
  std::function<void(const std::string& operation)> onCall;

  std::vector<zeb::SettingKeys> KeysAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  std::vector<std::vector<zeb::SettingItem>> ItemsWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  std::vector<std::string> PossibleKeysAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return possibleKeys_;
  }

 private:
  void Enter(const std::string& operation) {
    if (onCall) onCall(operation);
    if (throwInCalls) throw std::runtime_error("FakeSettings: " + operation + " failed");
  }

  mutable std::mutex mutex_;
  std::vector<zeb::SettingKeys> keys_;
  std::vector<std::vector<zeb::SettingItem>> written_;
  std::vector<std::string> possibleKeys_;
};

class FakeZebServer : public zeb::IZebServer {
 public:
  explicit FakeZebServer(std::shared_ptr<zeb::ISettings> settings = std::make_shared<FakeSettings>())
      : settings_(std::move(settings)) {}

  std::shared_ptr<zeb::ISettings> getSettingsServer(const std::string& name) override {
    if (onCall) onCall(name);
    if (throwInCalls) throw std::runtime_error("FakeZebServer: getSettingsServer failed");
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    return settings_;
  }

  std::shared_ptr<zeb::ISettings> settings() const { return settings_; }
  std::vector<std::string> NamesAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

  bool throwInCalls = false;
  std::function<void(const std::string& name)> onCall;

  // The protected entry points, opened up for tests.
  static void Publish(std::shared_ptr<zeb::IZebServer> server) {
    RegisterServer(std::move(server));
  }
  static void PublishUsingBrokers(std::shared_ptr<zeb::IZebServer> server,
                                  std::shared_ptr<zeb::InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(std::move(server), std::move(brokers));
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  const std::shared_ptr<zeb::ISettings> settings_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Publishes a server for the lifetime of a test and withdraws it after.
class ScopedPublication {
 public:
  explicit ScopedPublication(std::shared_ptr<zeb::IZebServer> server) {
    FakeZebServer::Publish(std::move(server));
  }
  ScopedPublication(std::shared_ptr<zeb::IZebServer> server,
                    std::shared_ptr<zeb::InterfaceBrokers> brokers) {
    FakeZebServer::PublishUsingBrokers(std::move(server), std::move(brokers));
  }
  ~ScopedPublication() { FakeZebServer::Withdraw(); }
  ScopedPublication(const ScopedPublication&) = delete;
  ScopedPublication& operator=(const ScopedPublication&) = delete;
};

class ObservingBroker : public zeb::InterfaceBroker {
 public:
  // Only weak or plain pointers: the broker lives in the record it is given,
  // so a shared one here would keep that record alive for ever.
  struct Made {
    std::string operation;  // e.g. "makeZebServerProxy"
    int32_t objectId;
    std::weak_ptr<vorn::ConnectionHandler> connection;
    const zeb::InterfaceBrokers* brokers;
    void* objectAddress = nullptr;
    std::weak_ptr<vorn::IProxy> proxy;  // what the broker returned, if a proxy
    std::weak_ptr<vorn::IStub> stub;    // what the broker returned, if a stub
    bool madeStub = false;
  };

  std::shared_ptr<vorn::IProxy> makeZebServerProxy(
      int32_t objectId, std::shared_ptr<vorn::ConnectionHandler> connection,
      std::shared_ptr<zeb::InterfaceBrokers> brokers) override {
    auto proxy = InterfaceBroker::makeZebServerProxy(objectId, connection, brokers);
    Record({"makeZebServerProxy", objectId, connection, brokers.get(), nullptr, proxy, {}, false});
    return proxy;
  }
  std::shared_ptr<vorn::IStub> makeZebServerStub(
      void* objectAddress, int32_t objectId, std::shared_ptr<vorn::ConnectionHandler> connection,
      std::shared_ptr<zeb::InterfaceBrokers> brokers,
      std::shared_ptr<zeb::IZebServer> implementation) override {
    if (refuseStubs) {
      Record({"makeZebServerStub", objectId, connection, brokers.get(), objectAddress, {}, {}, true});
      return nullptr;
    }
    auto stub = InterfaceBroker::makeZebServerStub(objectAddress, objectId, connection, brokers,
                                                   std::move(implementation));
    Record({"makeZebServerStub", objectId, connection, brokers.get(), objectAddress, {}, stub, true});
    return stub;
  }
  std::shared_ptr<vorn::IProxy> makeSettingsProxy(
      int32_t objectId, std::shared_ptr<vorn::ConnectionHandler> connection,
      std::shared_ptr<zeb::InterfaceBrokers> brokers) override {
    auto proxy = InterfaceBroker::makeSettingsProxy(objectId, connection, brokers);
    Record({"makeSettingsProxy", objectId, connection, brokers.get(), nullptr, proxy, {}, false});
    return proxy;
  }
  std::shared_ptr<vorn::IStub> makeSettingsStub(
      void* objectAddress, int32_t objectId, std::shared_ptr<vorn::ConnectionHandler> connection,
      std::shared_ptr<zeb::InterfaceBrokers> brokers,
      std::shared_ptr<zeb::ISettings> implementation) override {
    if (refuseStubs) {
      Record({"makeSettingsStub", objectId, connection, brokers.get(), objectAddress, {}, {}, true});
      return nullptr;
    }
    auto stub = InterfaceBroker::makeSettingsStub(objectAddress, objectId, connection, brokers,
                                                  std::move(implementation));
    Record({"makeSettingsStub", objectId, connection, brokers.get(), objectAddress, {}, stub, true});
    return stub;
  }

  // When set, the make...Stub operations yield no stub.
  bool refuseStubs = false;

  std::vector<Made> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Record(Made made) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(made));
  }

  mutable std::mutex mutex_;
  std::vector<Made> calls_;
};

// A broker record around an ObservingBroker; `observed` points into it.
inline std::shared_ptr<zeb::InterfaceBrokers> MakeObservingBrokers(ObservingBroker** observed) {
  auto brokers = std::make_shared<zeb::InterfaceBrokers>();
  auto broker = std::make_unique<ObservingBroker>();
  *observed = broker.get();
  brokers->broker = std::move(broker);
  return brokers;
}

class RecordingObserver : public vorn::ConnectorObserverForTesting {
 public:
  struct Registration {
    std::string component;
    bool registerFlag;
    std::string rootInterface;
    void* objectAddress;
    vorn::StubFactory rootFactory;
    std::vector<std::string> modules;
  };
  struct Connection {
    std::string component;
    std::string connectArgument;
    std::vector<std::string> modules;
  };

  std::shared_ptr<vorn::ConnectionHandler> OnConnectImpl(
      const std::string& component, const std::string& connect_argument,
      const std::vector<std::string>& modules) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("ConnectImpl");
    connections_.push_back({component, connect_argument, modules});
    return connectionToHand;
  }
  void OnSetProtocolChecksum(const std::string& checksum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("SetProtocolChecksum " + checksum);
  }
  void OnRegisterServerImpl(const std::string& component, bool register_flag,
                            const std::string& root_interface, void* object_address,
                            const vorn::StubFactory& root_factory,
                            const std::vector<std::string>& modules) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("RegisterServerImpl");
    registrations_.push_back(
        {component, register_flag, root_interface, object_address, root_factory, modules});
  }
  void OnUnregisterServerImpl() override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("UnregisterServerImpl");
  }

  // Handed to every ConnectImpl while set (empty: a real connection).
  std::shared_ptr<vorn::ConnectionHandler> connectionToHand;

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Registration> Registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }
  std::vector<Connection> Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Registration> registrations_;
  std::vector<Connection> connections_;
};

// Installs an observer for the lifetime of a test.
class ScopedObserver {
 public:
  explicit ScopedObserver(std::shared_ptr<RecordingObserver> observer) {
    vorn::SetConnectorObserverForTesting(std::move(observer));
  }
  ~ScopedObserver() { vorn::SetConnectorObserverForTesting(nullptr); }
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_FAKES_H
