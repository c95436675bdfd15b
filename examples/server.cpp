// The smallest zeb settings server: keeps settings in memory, one map per
// domain, and serves them until SIGINT or SIGTERM.

#include <signal.h>

#include <zeb/zeb.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace brel::iface::zeb;

// One settings domain. Calls arrive on the runtime's threads, and several
// clients may call at once, hence the mutex.
class MemorySettings final : public ISettings {
 public:
  std::vector<SettingItem> getSetting(const SettingKeys& keys) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SettingItem> items;
    if (keys.empty()) {  // every setting of the domain
      for (const auto& [key, value] : values_) items.emplace_back(key, value);
    }
    for (const auto& key : keys) {  // the asked keys that are set, in order
      const auto it = values_.find(key);
      if (it != values_.end()) items.emplace_back(it->first, it->second);
    }
    return items;
  }

  void setSetting(const std::vector<SettingItem>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items) values_[item.getKey()] = item.getValue();
  }

  PossibleValues getPossibleValues(const std::string&) override { return PossibleValues(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// The root service: hands out one MemorySettings per domain name.
class MemoryServer final : public IZebServer, public std::enable_shared_from_this<MemoryServer> {
 public:
  std::shared_ptr<ISettings> getSettingsServer(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& domain = domains_[name];
    if (!domain) domain = std::make_shared<MemorySettings>();
    return domain;
  }

  void Start() { RegisterServer(shared_from_this()); }
  void Stop() { UnregisterServer(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemorySettings>> domains_;
};

int main() {
  // Take SIGINT and SIGTERM before the runtime starts its threads, which
  // inherit the mask; then wait for one of them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = std::make_shared<MemoryServer>();
  server->Start();
  std::cout << "serving settings; stop with Ctrl-C" << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  server->Stop();
  return 0;
}
