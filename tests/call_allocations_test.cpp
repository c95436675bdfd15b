// What a call costs in heap allocations once its thread has made a call or
// two, and that the storage kept between calls never leaks one call's values
// into another. Client and server end run on this thread (the in-process
// transport), so every allocation of the call is counted.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "support/fakes.h"
#include "support/stub_counts.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/testing.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zeb/marshallers.h"

namespace {

namespace zeb = brel::iface::zeb;
namespace vorn = brel::shelf::vorn;
using vorn::ConnectionHandler;
using zeb::SettingItem;
using zeb::SettingKeys;
using zeb_test::FakeZebServer;
using zeb_testing::CountAllocations;

// Calls before counting: the thread's stream pool, buffer cache and argument
// storage fill on the first call of each shape.
constexpr int kWarmUpCalls = 3;

// Keeps nothing and answers from a list built beforehand (or nothing), so that
// the implementation itself allocates nothing the call does not ask for.
class QuietSettings final : public zeb::ISettings {
 public:
  std::vector<SettingItem> getSetting(const SettingKeys& keys) override {
    if (onGet) onGet(keys);
    return answer ? *answer : std::vector<SettingItem>();
  }
  void setSetting(const std::vector<SettingItem>& items) override {
    if (onSet) onSet(items);
  }
  zeb::PossibleValues getPossibleValues(const std::string&) override { return {}; }

  const std::vector<SettingItem>* answer = nullptr;
  std::function<void(const SettingKeys&)> onGet;
  std::function<void(const std::vector<SettingItem>&)> onSet;
};

// A settings proxy whose calls the server end dispatches on this thread.
struct InProcessService {
  InProcessService() {
    auto wire = std::make_shared<vorn::ByteStream>(4);
    zeb::ZebServerMarshaller::Encode(wire, server, serverEnd, brokers);
    root = zeb::ZebServerMarshaller::Decode(wire, client, brokers);
    remote = root->getSettingsServer("domain");
  }

  std::shared_ptr<QuietSettings> settings = std::make_shared<QuietSettings>();
  std::shared_ptr<FakeZebServer> server = std::make_shared<FakeZebServer>(settings);
  std::shared_ptr<ConnectionHandler> serverEnd =
      std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kServer);
  std::shared_ptr<ConnectionHandler> client = vorn::ConnectInProcessForTesting(serverEnd);
  std::shared_ptr<zeb::InterfaceBrokers> brokers = zeb::MakeInterfaceBrokers();
  std::shared_ptr<zeb::IZebServer> root;
  std::shared_ptr<zeb::ISettings> remote;
};

std::string Text(size_t length, char fill) { return std::string(length, fill); }

// One allocation for the record, one for each string too long for the
// small-string buffer.
size_t NeededBy(const std::vector<SettingItem>& items) {
  const size_t inlineBytes = std::string().capacity();
  size_t needed = 0;
  for (const SettingItem& item : items) {
    needed += 1 + (item.getKey().size() > inlineBytes) + (item.getValue().size() > inlineBytes);
  }
  return needed;
}

// Each test ends with the stubs it made let go.
using CallAllocations = zeb_test::StubCountsTest;

TEST_F(CallAllocations, ASetSettingCostsOnlyWhatItsValuesNeed) {
  struct Case {
    const char* name;
    std::vector<SettingItem> items;
  };
  std::vector<SettingItem> bulk;
  for (int i = 0; i < 300; ++i) {
    bulk.emplace_back(Text(16 + i % 3, 'k'), Text(i % 2 ? 64 : 5, 'v'));
  }
  const Case kCases[] = {
      {"nothing", {}},
      {"one short item", {SettingItem("k", "v")}},
      {"one long item", {SettingItem(Text(16, 'k'), Text(40, 'v'))}},
      {"300 items, long and short", bulk},
  };
  InProcessService service;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kWarmUpCalls; ++i) service.remote->setSetting(c.items);
    const auto counted = CountAllocations([&] { service.remote->setSetting(c.items); });
    EXPECT_EQ(counted.count, NeededBy(c.items))
        << "no stream, list storage or copy beyond the decoded values";
  }
}

TEST_F(CallAllocations, AGetSettingAnsweringNothingCostsNothingOnceWarm) {
  InProcessService service;
  const SettingKeys keys{Text(16, 'a'), Text(40, 'b'), "c"};
  for (int i = 0; i < kWarmUpCalls; ++i) service.remote->getSetting(keys);
  const auto counted = CountAllocations([&] { service.remote->getSetting(keys); });
  EXPECT_EQ(counted.count, 0u) << "keys are decoded over the previous call's strings";
}

TEST_F(CallAllocations, AGetSettingCostsTheAnswerTwiceAndNothingElse) {
  InProcessService service;
  const std::vector<SettingItem> answer = {SettingItem(Text(20, 'k'), Text(30, 'v')),
                                           SettingItem("k", "v")};
  service.settings->answer = &answer;
  const SettingKeys keys{Text(20, 'k'), "k"};
  std::vector<SettingItem> got;
  for (int i = 0; i < kWarmUpCalls; ++i) got = service.remote->getSetting(keys);
  const auto counted = CountAllocations([&] { got = service.remote->getSetting(keys); });
  EXPECT_EQ(got, answer);
  // The implementation's copy and the client's decoded list: each a list
  // storage and the values' own allocations.
  EXPECT_EQ(counted.count, 2 * (1 + NeededBy(answer)));
}

// Kept storage must never show one call's arguments in another: lists that
// grow, shrink, empty and come back, with strings of changing lengths.
TEST_F(CallAllocations, EachCallSeesExactlyItsOwnArguments) {
  InProcessService service;
  const std::vector<SettingKeys> kKeyLists = {
      {Text(30, 'a'), "b", Text(17, 'c')}, {"d"}, {}, {Text(200, 'e'), "", "f", "g"}, {"h", "i"}};
  std::vector<SettingKeys> seenKeys;
  service.settings->onGet = [&](const SettingKeys& keys) { seenKeys.push_back(keys); };
  for (const SettingKeys& keys : kKeyLists) service.remote->getSetting(keys);
  EXPECT_EQ(seenKeys, kKeyLists);

  std::vector<SettingItem> longList;  // long enough to be released the way long lists are
  for (int i = 0; i < 5000; ++i) longList.emplace_back(std::to_string(i), Text(i % 50, 'x'));
  const std::vector<std::vector<SettingItem>> kItemLists = {
      {SettingItem("a", Text(70, '1')), SettingItem("b", "2")},
      {},
      longList,
      {SettingItem(Text(19, 'c'), "")}};
  std::vector<std::vector<SettingItem>> seenItems;
  service.settings->onSet = [&](const std::vector<SettingItem>& items) {
    seenItems.push_back(items);
  };
  for (const auto& items : kItemLists) service.remote->setSetting(items);
  EXPECT_EQ(seenItems, kItemLists);
}

// An implementation that serves its call by calling out on the same thread
// (the in-process transport runs the nested call right there) keeps its own
// argument intact.
TEST_F(CallAllocations, ANestedCallOnTheSameThreadLeavesTheOuterArgumentAlone) {
  InProcessService outer;
  InProcessService inner;
  const SettingKeys outerKeys{Text(20, 'o'), "p"};
  const std::vector<SettingItem> outerItems{SettingItem(Text(20, 'o'), "1")};
  bool keysIntact = false;
  bool itemsIntact = false;
  outer.settings->onGet = [&](const SettingKeys& keys) {
    inner.remote->getSetting({Text(25, 'i'), "j", "k"});
    keysIntact = keys == outerKeys;
  };
  outer.settings->onSet = [&](const std::vector<SettingItem>& items) {
    inner.remote->setSetting({SettingItem("i", Text(30, '2')), SettingItem("j", "3")});
    itemsIntact = items == outerItems;
  };
  outer.remote->getSetting(outerKeys);
  outer.remote->setSetting(outerItems);
  EXPECT_TRUE(keysIntact);
  EXPECT_TRUE(itemsIntact);
}

}  // namespace
