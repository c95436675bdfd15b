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
//   hostile_test_client wedge CONNECTIONS VERSION READY_FILE
//       Opens CONNECTIONS connections to $VORN_RUNTIME_DIR/ZEB.sock that offer
//       the shared-memory path of VERSION and each make one row of the moves
//       of tests/servers/wedging_connection.h (the rows in turn), writes
//       "connections=<n> regions=<r> answered=<a>" (those that got a region,
//       the calls answered through one) into READY_FILE and waits to be
//       killed, its connections open.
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
#include "wedging_connection.h"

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

int Wedge(int count, const std::string& version, const std::string& ready_file) {
  const char* dir = std::getenv("VORN_RUNTIME_DIR");
  if (dir == nullptr) return 2;
  const std::string socket_path = std::string(dir) + "/ZEB.sock";
  const auto rows = zeb_hardening::WedgeRows();
  std::vector<std::unique_ptr<zeb_hardening::WedgingConnection>> open;
  long regions = 0, answered = 0;
  for (int i = 0; i < count; ++i) {
    open.push_back(std::make_unique<zeb_hardening::WedgingConnection>(socket_path, version));
    for (zeb_hardening::WedgeMove move : rows[i % rows.size()]) open.back()->Make(move);
    regions += open.back()->has_region();
    answered += open.back()->answered();
  }
  const std::string temporary = ready_file + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return 5;
  std::fprintf(f, "connections=%d regions=%ld answered=%ld\n", count, regions, answered);
  std::fclose(f);
  std::rename(temporary.c_str(), ready_file.c_str());
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]), argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "load") == 0) {
    return Load(std::atoi(argv[2]), std::atol(argv[3]), argv[4]);
  }
  if (argc == 5 && std::strcmp(argv[1], "wedge") == 0) {
    return Wedge(std::atoi(argv[2]), argv[3], argv[4]);
  }
  std::fprintf(stderr,
               "usage: %s hold N READY_FILE | load CONNECTIONS ITERATIONS TAG | "
               "wedge CONNECTIONS VERSION READY_FILE\n",
               argv[0]);
  return 2;
}
