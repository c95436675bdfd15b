// The client process of the hardening tests.
//
//   hostile_test_client hold N READY_FILE
//       Connects, acquires N settings domains ("held.0" ... ; the first one
//       twice, so that one stub counts more than one crossing), writes one
//       setting in each, writes READY_FILE and waits to be killed.
//   hostile_test_client load CONNECTIONS ITERATIONS TAG
//       Runs CONNECTIONS load connections in threads (tests/servers/load_worker.h)
//       and prints "calls=<n> mismatches=<m>" (and the first mismatch).
//       Exits 0 only when every reply was right.
#include <unistd.h>

#include <zeb/zeb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_worker.h"

namespace {

using namespace brel::iface::zeb;

int Hold(int count, const std::string& ready_file) {
  std::shared_ptr<IZebServer> root = IZebServer::Connect();
  if (!root) return 3;
  std::vector<std::shared_ptr<ISettings>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(root->getSettingsServer("held." + std::to_string(i)));
    if (!held.back()) return 4;
    held.back()->setSetting({{"key", std::to_string(i)}});
  }
  if (count > 0) held.push_back(root->getSettingsServer("held.0"));
  const std::string temporary = ready_file + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return 5;
  std::fclose(f);
  std::rename(temporary.c_str(), ready_file.c_str());
  for (;;) pause();
}

int Load(int connections, long iterations, const std::string& tag) {
  std::vector<zeb_hardening::LoadResult> results(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&results, i, iterations, &tag] {
      try {
        results[i] = zeb_hardening::RunLoadConnection(tag + "." + std::to_string(i), iterations);
      } catch (const std::exception& e) {
        results[i].mismatches = 1;
        results[i].first_mismatch = std::string("connection failed: ") + e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  long calls = 0, mismatches = 0;
  std::string first;
  for (const auto& r : results) {
    calls += r.calls;
    mismatches += r.mismatches;
    if (first.empty()) first = r.first_mismatch;
  }
  std::printf("calls=%ld mismatches=%ld\n", calls, mismatches);
  if (!first.empty()) std::printf("first mismatch: %s\n", first.c_str());
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]), argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "load") == 0) {
    return Load(std::atoi(argv[2]), std::atol(argv[3]), argv[4]);
  }
  std::fprintf(stderr,
               "usage: %s hold N READY_FILE | load CONNECTIONS ITERATIONS TAG\n", argv[0]);
  return 2;
}
