// The server side of the cross-process benchmarks.
//
//   bench_server [--raw PATH] [--zeb]
//     --raw PATH  serve the raw ping-pong baseline on the socket PATH
//     --zeb       register the in-memory settings service (it listens where
//                 the runtime puts it: under $VORN_RUNTIME_DIR)
//
// Prints the ready line on stdout once everything asked for serves, logs to
// stderr, and exits cleanly on SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/bench_bulk.h"
#include "support/bench_service.h"
#include "support/raw_pingpong.h"
#include "support/server_process.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: bench_server [--raw SOCKET_PATH] [--zeb]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string raw_path;
  bool zeb = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0 && i + 1 < argc) {
      raw_path = argv[++i];
    } else if (std::strcmp(argv[i], "--zeb") == 0) {
      zeb = true;
    } else {
      return Usage();
    }
  }
  if (raw_path.empty() && !zeb) return Usage();

  // Every thread started from here on (ours and the runtime's) inherits the
  // blocked signals, so they are delivered only to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zeb_bench::RawPingPongServer> raw;
  try {
    if (!raw_path.empty()) raw = std::make_unique<zeb_bench::RawPingPongServer>(raw_path);
    if (zeb) {
      auto server = std::make_shared<zeb_bench::BenchZebServer>();
      zeb_bench::BenchZebServer::Publish(server);
      // The extended interface beside it, for the bulk forms' figures.
      const auto extended = brel::iface::zebx::RegisterServer(
          std::make_shared<zeb_bench::BenchZebxServer>(server->settings()));
      if (!extended) throw std::runtime_error(extended.error());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", zeb_bench::kServerReadyLine);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (zeb) {
    brel::iface::zebx::UnregisterServer();
    zeb_bench::BenchZebServer::Withdraw();
  }
  if (raw) raw->Stop();
  return 0;
}
