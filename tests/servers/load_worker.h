// One well-behaved client connection of the hardening tests, shared by the
// load test's threads and the client processes it starts: it makes mixed calls
// with keys of its own and checks every reply against what it asked.
#ifndef ZEB_TESTS_SERVERS_LOAD_WORKER_H
#define ZEB_TESTS_SERVERS_LOAD_WORKER_H

#include <zeb/zeb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeb_hardening {

struct LoadResult {
  long calls = 0;
  long mismatches = 0;
  std::string first_mismatch;  // what the first wrong reply was, for the report
};

// Each connection cycles through this many keys of its own, so that its
// domain stays small however long it runs: the load test watches memory.
constexpr int kLoadKeysPerConnection = 32;

// Makes `iterations` rounds of calls on the domain "load.<tag>" of `root`: set
// two keys, read them back (with a missing key between), ask for possible
// values, and every 16th round fetch the domain again, which must answer the
// very proxy already held. The domain is dropped on return; the root is not.
inline LoadResult RunLoadCalls(const std::shared_ptr<brel::iface::zeb::IZebServer>& root,
                               const std::string& tag, long iterations) {
  using namespace brel::iface::zeb;
  LoadResult result;
  auto fail = [&result](const std::string& what) {
    if (result.mismatches++ == 0) result.first_mismatch = what;
  };
  if (!root) {
    fail(tag + ": Connect answered no server");
    return result;
  }
  std::shared_ptr<ISettings> domain = root->getSettingsServer("load." + tag);
  ++result.calls;
  if (!domain) {
    fail(tag + ": no domain");
    return result;
  }
  for (long j = 0; j < iterations; ++j) {
    const std::string key = tag + ".k" + std::to_string(j % kLoadKeysPerConnection);
    const std::string value = tag + ":" + std::to_string(j);
    const std::vector<SettingItem> written{{key, value}, {key + "b", value + "b"}};
    domain->setSetting(written);
    const std::vector<SettingItem> read = domain->getSetting(SettingKeys{key, "missing", key + "b"});
    if (read != written) fail(tag + ": getSetting after setSetting of " + value + " answered " +
                              ToString(read));
    const PossibleValues possible = domain->getPossibleValues(key);
    const PossibleValues expected(SettingKeys{key}, {SettingValues{key, "b"}, SettingValues{}});
    if (possible != expected) fail(tag + ": getPossibleValues answered " + ToString(possible));
    result.calls += 3;
    if (j % 16 == 15) {
      const std::shared_ptr<ISettings> again = root->getSettingsServer("load." + tag);
      ++result.calls;
      if (again != domain) fail(tag + ": the same domain came back as another proxy");
    }
  }
  return result;
}

// The same on a connection of its own. Throws what Connect throws.
inline LoadResult RunLoadConnection(const std::string& tag, long iterations) {
  return RunLoadCalls(brel::iface::zeb::IZebServer::Connect(), tag, iterations);
}

}  // namespace zeb_hardening

#endif  // ZEB_TESTS_SERVERS_LOAD_WORKER_H
