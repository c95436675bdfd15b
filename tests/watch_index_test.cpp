// The daemon's index of parked watches against the plainest model of it: a
// list of (domain, filter, deadline) walked in full. Random parks, drops and
// changes over a few domains and keys that share prefixes (the empty key and
// the empty prefix among them, and hundreds of selectors, so that the table
// grows, shrinks and closes gaps) must find exactly the watches the list finds,
// each once, and the earliest deadline; and the index must be empty, table
// and all, once the last watch goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn/binding.h"
#include "watch_index.h"
#include "watch_selection.h"

namespace {

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;
using zeb::settingsd::WatchIndex;
using zeb::settingsd::WatchSelection;

// An answer nobody waits for: the index only keeps it.
zebx::WatchAnswer Unanswered(const vorn::ConnectionPtr& connection) {
  return zebx::WatchAnswer(
      vorn::Later<zebx::WatchBatch>(std::make_shared<vorn::detail::LaterState>(nullptr, connection)));
}

TEST(WatchSelection, MatchesWhatItsFilterMatches) {
  const std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "ba", std::string("a\0b", 3)};
  const zebx::WatchFilter filters[] = {
      zebx::WatchFilter::All(),
      zebx::WatchFilter::Prefix(""),
      zebx::WatchFilter::Prefix("a"),
      zebx::WatchFilter::Prefix("abcd"),
      zebx::WatchFilter::Keys({}),
      zebx::WatchFilter::Keys({"ab", "", "ab", "b", std::string("a\0b", 3)}),
  };
  for (const zebx::WatchFilter& filter : filters) {
    const WatchSelection selection(filter);
    for (const std::string& key : keys) {
      SCOPED_TRACE("kind " + std::to_string(int(filter.kind)) + " prefix '" + filter.prefix +
                   "' key '" + key + "'");
      EXPECT_EQ(selection.Matches(key), filter.Matches(key));
    }
  }
  // Each key once, in byte order, and charged its bytes and a share of the index.
  const WatchSelection keyed(zebx::WatchFilter::Keys({"bb", "a", "bb"}));
  ASSERT_EQ(keyed.selectors(), 2u);
  EXPECT_EQ(keyed.selector(0), "a");
  EXPECT_EQ(keyed.selector(1), "bb");
  EXPECT_EQ(keyed.charge(), 3 + 2 * WatchSelection::kChargePerSelector);
}

TEST(WatchIndex, FindsWhatAWalkOfEveryWatchFinds) {
  const std::vector<std::string> domains = {"d1", "d2", ""};
  // Every key of up to five bytes of 'a' and 'b': each a prefix of many others.
  std::vector<std::string> keys = {""};
  for (size_t i = 0; keys.size() < 63; ++i) {
    keys.push_back(keys[i] + "a");
    keys.push_back(keys[i] + "b");
  }
  std::mt19937 random(20240607);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto random_filter = [&] {
    switch (pick(3)) {
      case 0:
        return zebx::WatchFilter::All();
      case 1:
        return zebx::WatchFilter::Prefix(keys[pick(keys.size())]);
      default: {
        std::vector<std::string> some;
        for (size_t n = pick(4); n > 0; --n) some.push_back(keys[pick(keys.size())]);
        return zebx::WatchFilter::Keys(some);
      }
    }
  };
  struct Modelled {
    std::string domain;
    zebx::WatchFilter filter;
    WatchIndex::Clock::time_point deadline;
  };
  const vorn::ConnectionPtr connection = std::make_shared<vorn::ConnectionHandler>();
  const auto epoch = WatchIndex::Clock::now();
  WatchIndex index;
  std::map<WatchIndex::Id, Modelled> model;
  for (int step = 0; step < 10000; ++step) {
    const size_t what = pick(10);
    if (what < 5 || model.empty()) {
      Modelled m{domains[pick(domains.size())], random_filter(),
                 epoch + std::chrono::milliseconds(pick(1000))};
      const WatchIndex::Id id = index.Add(m.domain, WatchSelection(m.filter),
                                          WatchIndex::Parked{Unanswered(connection), m.deadline});
      ASSERT_TRUE(model.emplace(id, m).second) << "an id given twice";
    } else if (what < 8) {
      auto it = model.begin();
      std::advance(it, pick(model.size()));
      ASSERT_TRUE(index.Remove(it->first).has_value());
      EXPECT_FALSE(index.Remove(it->first).has_value()) << "removed twice";
      model.erase(it);
    } else {
      const std::string& domain = domains[pick(domains.size())];
      std::vector<std::string_view> changed;
      for (size_t n = 1 + pick(3); n > 0; --n) changed.push_back(keys[pick(keys.size())]);
      std::vector<WatchIndex::Id> found;
      index.Concerned(domain, changed, &found);
      std::vector<WatchIndex::Id> expected;
      for (const auto& [id, m] : model) {
        if (m.domain != domain) continue;
        for (std::string_view key : changed) {
          if (m.filter.Matches(std::string(key))) {
            expected.push_back(id);
            break;
          }
        }
      }
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, expected) << "step " << step;
    }
    ASSERT_EQ(index.size(), model.size());
    if (!model.empty()) {
      auto earliest = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
      });
      ASSERT_EQ(index.NextDeadline(), earliest->second.deadline) << "step " << step;
      EXPECT_EQ(model.at(index.Earliest()).deadline, earliest->second.deadline);
    }
  }
  while (!model.empty()) {
    ASSERT_TRUE(index.Remove(model.begin()->first).has_value());
    model.erase(model.begin());
  }
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.SelectorsForTesting(), 0u);
  EXPECT_EQ(index.NextDeadline(), WatchIndex::Clock::time_point::max());
}

}  // namespace
