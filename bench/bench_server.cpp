// The server side of the cross-process benchmarks.
//
//   bench_server --raw PATH    serve the raw ping-pong baseline on PATH
//
// Prints the ready line on stdout once it serves, logs to stderr, and exits
// cleanly on SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/raw_pingpong.h"
#include "support/server_process.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: bench_server --raw SOCKET_PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string raw_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0 && i + 1 < argc) {
      raw_path = argv[++i];
    } else {
      return Usage();
    }
  }
  if (raw_path.empty()) return Usage();

  // Every thread started from here on inherits the blocked signals, so they
  // are delivered only to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zeb_bench::RawPingPongServer> raw;
  try {
    raw = std::make_unique<zeb_bench::RawPingPongServer>(raw_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", zeb_bench::kServerReadyLine);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  raw->Stop();
  return 0;
}
