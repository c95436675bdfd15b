/*
 * Keeps the process-wide connector watch and transport choice, and publishes a table of function
 * pointers through which the test library sets them and reads counters. The runtime reads them
 * back with CurrentConnectorWatch and CurrentTransport. A mutex guards the watch; the transport is
 * one atomic, filled from the environment on first use unless a setter got there first.
 */
#include "vorn/testing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "buffer_cache.h"
#include "connector_observer.h"
#include "held_stubs.h"
#include "inprocess_channel.h"
#include "memory_trim.h"
#include "rix/rix.h"
#include "stream_pool.h"
#include "transport_choice.h"
#include "vorn_testing_hooks.h"

namespace brel::shelf::vorn {

namespace {

constexpr int kReportSeverity = 1;
constexpr int kBadTransportCode = 12002;

// Allocated and never deleted, so the lock still works for code that runs during static
// destruction.
std::mutex& WatchMutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Callers must hold WatchMutex: the reference returned is to the shared slot itself.
std::shared_ptr<const ConnectorWatch>& WatchSlot() {
  static auto* slot = new std::shared_ptr<const ConnectorWatch>();
  return *slot;
}

TransportKind TransportFromEnvironment() {
  const char* value = std::getenv("VORN_TRANSPORT");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "auto") == 0) {
    return TransportKind::kAuto;
  }
  // Matching is exact and case-sensitive, so "Socket" is logged below and gives kAuto.
  if (std::strcmp(value, "inprocess") == 0) return TransportKind::kInProcess;
  if (std::strcmp(value, "socket") == 0) return TransportKind::kSocket;
  const std::string message = std::string("VORN_TRANSPORT=\"") + value +
                              "\" is not one of auto, inprocess, socket; using auto";
  rix_sds_log(__FILE__, __LINE__, "brel::shelf::vorn::CurrentTransport", "VORN",
              rix_sds_fatal(kReportSeverity, kBadTransportCode, message.c_str()));
  return TransportKind::kAuto;
}

// -1: not decided yet; otherwise a TransportKind.
std::atomic<int> g_transport{-1};

}  // namespace

namespace {

void SetConnectorWatch(std::shared_ptr<const ConnectorWatch> watch) {
  // Declared before the lock's scope so that it outlives the lock: if this was the last reference,
  // the watch's destructor may take WatchMutex without deadlock.
  std::shared_ptr<const ConnectorWatch> previous;
  {
    std::lock_guard<std::mutex> lock(WatchMutex());
    previous = std::exchange(WatchSlot(), std::move(watch));
  }
  // `previous` is released outside the lock.
}

void SetTransport(TransportKind kind) {
  g_transport.store(static_cast<int>(kind), std::memory_order_release);
}

size_t HeldStubCount() { return HeldStubCounter().load(std::memory_order_relaxed); }

StreamReuseForTesting ThisThreadStreamReuse() {
  return StreamReuseForTesting{stream_pool::Pooled(), buffer_cache::CachedBuffers(),
                               buffer_cache::CachedBytes(), buffer_cache::CachedLargeBuffers()};
}

// `server_end` must not be empty. Its module list is read before the pointer is moved into the
// channel, and gives both ends the same modules in the same order.
std::shared_ptr<ConnectionHandler> ConnectInProcess(std::shared_ptr<ConnectionHandler> server_end) {
  auto client = std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kClient,
                                                    server_end->modules());
  client->AttachChannel(std::make_shared<InProcessChannel>(std::move(server_end)));
  return client;
}

}  // namespace

// Returns a shared copy, so the watch stays alive for the caller even if it is replaced meanwhile.
std::shared_ptr<const ConnectorWatch> CurrentConnectorWatch() {
  std::lock_guard<std::mutex> lock(WatchMutex());
  return WatchSlot();
}

TransportKind CurrentTransport() {
  int kind = g_transport.load(std::memory_order_acquire);
  if (kind < 0) {
    const int from_env = static_cast<int>(TransportFromEnvironment());
    // A concurrent SetTransport wins over the environment.
    g_transport.compare_exchange_strong(kind, from_env, std::memory_order_acq_rel);
    // Read again because a successful exchange leaves `kind` at -1. Threads racing here may each
    // read the environment, but only one exchange succeeds.
    kind = g_transport.load(std::memory_order_acquire);
  }
  return static_cast<TransportKind>(kind);
}

}  // namespace brel::shelf::vorn

// The test library (libzeb-testing) reaches the seams through this table only.
extern "C" VORN_EXPORT const brel::shelf::vorn::TestingHooks* vorn_private_testing_hooks(void) {
  using namespace brel::shelf::vorn;
  // Initialized by position, so the order must follow TestingHooks. Swapping HeldStubCount and
  // MemoryTrimCount would still compile, as their types are the same.
  static const TestingHooks hooks{kTestingHooksVersion, &SetConnectorWatch, &SetTransport,
                                  &HeldStubCount, &ConnectInProcess, &MemoryTrimCount,
                                  &ThisThreadStreamReuse};
  return &hooks;
}
