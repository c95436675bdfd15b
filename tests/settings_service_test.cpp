// The daemon's service layer over a real store, reached through the module
// over the socket: domains shared and let go, reads that hold up nobody, and
// failed calls that say why.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "rix/rix_testing.h"
#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"
#include "staged_load.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "vorn/testing.h"
#include "zeb/zeb.h"

namespace zeb::settingsd {
namespace {

using ::testing::HasSubstr;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { brel::shelf::vorn::SetTransportForTesting(kSocket); }
  void TearDown() override {
    brel::shelf::vorn::SetTransportForTesting(kAuto);
    stub_counts_.ExpectBack();
  }

  zeb_test::StubCounts stub_counts_;

  static constexpr auto kSocket = brel::shelf::vorn::TransportKind::kSocket;
  static constexpr auto kAuto = brel::shelf::vorn::TransportKind::kAuto;

  ScopedTempDir dir_{"zeb-service"};
  ScopedEnv runtime_dir_{"VORN_RUNTIME_DIR", dir_.path() + "/run"};
  rix::ScopedRecorderForTesting reports_;
  const std::shared_ptr<SettingsStore> store_ =
      std::make_shared<SettingsStore>(dir_.path() + "/settings.db");
  const std::shared_ptr<SettingsServer> server_ =
      std::make_shared<SettingsServer>(store_, std::make_shared<SettingsSchema>());
};

// A read held up inside the store (standing in for a long one) keeps neither
// reads nor writes of other clients waiting, and answers from the snapshot it
// started with, although they changed its keys meanwhile.
TEST_F(SettingsServiceTest, ALongReadHoldsUpNoOtherClient) {
  // Far above what the short calls take; reached only if they wait for the long one.
  constexpr std::chrono::seconds kGenerous{30};
  using brel::iface::zeb::IZebServer;
  using brel::iface::zeb::SettingItem;
  using Items = std::vector<SettingItem>;
  store_->Set("slow", {{"a", "old"}, {"b", "old"}});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  store_->SetReadHookForTesting([&](const std::string& domain) {
    if (domain != "slow" || !armed.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Release() { Now(); }
  } release_guard{release};

  auto long_read = std::async(std::launch::async, [] {
    return IZebServer::Connect()->getSettingsServer("slow")->getSetting({"a", "b"});
  });
  ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);

  auto short_calls = std::async(std::launch::async, [] {
    auto slow = IZebServer::Connect()->getSettingsServer("slow");
    slow->setSetting({SettingItem("a", "new"), SettingItem("b", "new")});
    auto other = IZebServer::Connect()->getSettingsServer("other");
    other->setSetting({SettingItem("k", "v")});
    Items answers = slow->getSetting({"a", "b"});
    for (const SettingItem& item : other->getSetting({})) answers.push_back(item);
    return answers;
  });
  ASSERT_EQ(short_calls.wait_for(kGenerous), std::future_status::ready)
      << "calls of other clients waited for the long read";
  EXPECT_EQ(short_calls.get(),
            (Items{SettingItem("a", "new"), SettingItem("b", "new"), SettingItem("k", "v")}));

  release_guard.Now();
  EXPECT_EQ(long_read.get(), (Items{SettingItem("a", "old"), SettingItem("b", "old")}));
  EXPECT_TRUE(reports_.Fatals().empty());
}

// A domain lives while a client holds it: once released it is gone, and its
// entry with it; asked for again, it is made anew and serves what was stored.
TEST_F(SettingsServiceTest, ADomainGoesWithItsLastClientAndComesBackWithItsSettings) {
  using brel::iface::zeb::IZebServer;
  using Items = std::vector<brel::iface::zeb::SettingItem>;
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  auto root = IZebServer::Connect();
  auto domain = root->getSettingsServer("d");
  ASSERT_TRUE(domain);
  domain->setSetting({{"k", "v"}});
  EXPECT_EQ(root->getSettingsServer("d"), domain);
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);

  // The release call is answered once the stub, and with it the domain, is gone.
  domain.reset();
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);

  auto again = root->getSettingsServer("d");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getSetting({}), (Items{{"k", "v"}}));
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);
  EXPECT_TRUE(reports_.Fatals().empty());
}

// Many threads asking for one name while others let go of it: whoever holds
// the domain at the same moment holds the same object, and once nobody does,
// nothing of it is left in the server.
TEST_F(SettingsServiceTest, ConcurrentAsksForOneNameShareTheLiveObject) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::multiset<const void*> held;  // guarded by mutex: the objects threads hold now
  std::atomic<int> mismatches{0};
  auto anchor = server_->getSettingsServer("anchored");  // alive throughout
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (server_->getSettingsServer("anchored") != anchor) ++mismatches;
        auto domain = server_->getSettingsServer("churn");
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const void* other : held) mismatches += other != domain.get();
          held.insert(domain.get());
        }
        std::lock_guard<std::mutex> lock(mutex);
        held.erase(held.find(domain.get()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u) << "only the anchored domain is alive";
  std::weak_ptr<brel::iface::zeb::ISettings> gone = server_->getSettingsServer("churn");
  EXPECT_TRUE(gone.expired());
  anchor.reset();
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);
}

// Clients on connections of their own ask for one name at the same moment:
// the domain they get is one object, which lives while any of them holds it
// and goes with the last.
TEST_F(SettingsServiceTest, ClientsAskingForOneNameAtOnceShareOneDomain) {
  using brel::iface::zeb::IZebServer;
  using Items = std::vector<brel::iface::zeb::SettingItem>;
  constexpr int kClients = 8;
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  std::vector<std::shared_ptr<IZebServer>> roots(kClients);
  for (auto& root : roots) {
    root = IZebServer::Connect();
    ASSERT_TRUE(root);
  }
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::shared_ptr<brel::iface::zeb::ISettings>> domains(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      domains[i] = roots[i]->getSettingsServer("shared");
    });
  }
  go.set_value();
  for (auto& thread : threads) thread.join();
  for (const auto& domain : domains) ASSERT_TRUE(domain);
  domains[0]->setSetting({{"k", "v"}});
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);

  // The object every client holds is the one the server hands out now: it
  // lives until the last of them lets go, in whichever order they do.
  std::weak_ptr<brel::iface::zeb::ISettings> live = server_->getSettingsServer("shared");
  for (int i = kClients - 1; i > 0; --i) {
    EXPECT_EQ(domains[i]->getSetting({}), (Items{{"k", "v"}})) << i;
    domains[i].reset();
    EXPECT_FALSE(live.expired()) << "dropped while client 0.." << i - 1 << " held it";
  }
  domains[0].reset();
  EXPECT_TRUE(live.expired());
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);
  EXPECT_TRUE(reports_.Fatals().empty());
}

// What a failing call throws is what its client is told: a sentence naming
// the limit it hit.
TEST_F(SettingsServiceTest, AFailedCallThrowsItsReason) {
  using brel::iface::zeb::SettingItem;
  DomainSettings domain("d", store_, std::make_shared<SettingsSchema>());
  const std::string mib(1 << 20, 'v');
  store_->Set("big", {{"1", mib}, {"2", mib}, {"3", mib}, {"4", mib}});
  DomainSettings big("big", store_, std::make_shared<SettingsSchema>());
  const struct {
    const char* name;
    std::function<void()> call;
    const char* reason;
  } cases[] = {
      {"too many keys",
       [&] { domain.getSetting(brel::iface::zeb::SettingKeys(kMaxKeysPerCall + 1, "k")); },
       "asked for 10001 keys in one call; at most 10000 are answered at a time"},
      {"too many settings",
       [&] {
         domain.setSetting(std::vector<SettingItem>(kMaxEntriesPerCall + 1, SettingItem("k", "v")));
       },
       "asked to write 10001 settings in one call; at most 10000 are written at a time"},
      {"an answer past the frame limit", [&] { big.getSetting({}); },
       "the answer exceeds the 4 MiB frame limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "the call went through";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_TRUE(domain.getSetting({}).empty());
}

// No write path keeps an empty key, nor anything in the domain with the empty
// name: each refuses the whole write with the reason, and the store is as it
// was.
TEST_F(SettingsServiceTest, EveryWritePathRefusesAnEmptyKeyOrDomainAndWritesNothing) {
  using brel::iface::zeb::SettingItem;
  store_->Set("d", {{"kept", "old"}});
  const std::vector<SettingItem> empty_key = {SettingItem("kept", "new"), SettingItem("", "x")};
  const std::vector<SettingItem> fine = {SettingItem("kept", "new")};
  DomainSettings zeb_domain("d", store_, std::make_shared<SettingsSchema>());
  DomainSettings zeb_unnamed("", store_, std::make_shared<SettingsSchema>());
  const auto budget = std::make_shared<LoadBudget>();
  const auto no_schema = std::make_shared<const SchemaSlot>(nullptr);
  ExtendedDomain zebx_domain("d", store_, nullptr, budget, no_schema);
  ExtendedDomain zebx_unnamed("", store_, nullptr, budget, no_schema);
  // A load's add is refused at once, and its commit then writes nothing.
  const auto load_into = [](ExtendedDomain& domain, const std::vector<SettingItem>& items) {
    std::shared_ptr<brel::iface::zebx::ILoad> load = *domain.load(/*replace=*/false);
    const std::string refusal = load->add(items).error();
    // Whatever the commit answers, it writes nothing (checked below).
    static_cast<void>(load->commit());
    return refusal;
  };
  const auto thrown = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(went through)");
  };
  const struct {
    const char* name;
    std::function<std::string()> refusal;
    const char* reason;
  } cases[] = {
      {"setSetting, an empty key",
       [&] { return thrown([&] { zeb_domain.setSetting(empty_key); }); },
       "a key is empty; nothing was written"},
      {"setSetting, the unnamed domain",
       [&] { return thrown([&] { zeb_unnamed.setSetting(fine); }); },
       "the domain name is empty; nothing was written"},
      {"write, an empty key", [&] { return zebx_domain.write(empty_key).error(); },
       "a key is empty; nothing was written"},
      {"write, the unnamed domain", [&] { return zebx_unnamed.write(fine).error(); },
       "the domain name is empty; nothing was written"},
      {"replace, an empty key", [&] { return zebx_domain.replace(empty_key).error(); },
       "a key is empty; nothing was written"},
      {"replace, the unnamed domain", [&] { return zebx_unnamed.replace(fine).error(); },
       "the domain name is empty; nothing was written"},
      {"a load, an empty key", [&] { return load_into(zebx_domain, empty_key); },
       "a key is empty; nothing was written"},
      {"a load, the unnamed domain", [&] { return load_into(zebx_unnamed, fine); },
       "the domain name is empty; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.refusal(), HasSubstr(c.reason));
    const std::vector<StoredSetting> kept = store_->Get("d", {});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].key + "=" + kept[0].value, "kept=old");
    EXPECT_TRUE(store_->Get("", {}).empty());
  }
}


}  // namespace
}  // namespace zeb::settingsd
