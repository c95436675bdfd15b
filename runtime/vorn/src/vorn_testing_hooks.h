// What the test library needs of the runtime's insides, handed over as one
// table so that libvorn exports no test seam of its own. Not an interface: the
// table changes with the library, and libzeb-testing is always built from the
// same tree.
#ifndef VORN_TESTING_HOOKS_H
#define VORN_TESTING_HOOKS_H

#include <cstddef>
#include <memory>

#include "connector_observer.h"
#include "vorn/connection_handler.h"
#include "vorn/export.h"
#include "vorn/testing.h"

namespace brel::shelf::vorn {

inline constexpr int kTestingHooksVersion = 2;

struct TestingHooks {
  int version;
  void (*set_connector_watch)(std::shared_ptr<const ConnectorWatch> watch);
  void (*set_transport)(TransportKind kind);
  size_t (*held_stub_count)();
  std::shared_ptr<ConnectionHandler> (*connect_in_process)(
      std::shared_ptr<ConnectionHandler> server_end);
  size_t (*memory_trim_count)();
  StreamReuseForTesting (*this_thread_stream_reuse)();
};

}  // namespace brel::shelf::vorn

extern "C" VORN_EXPORT const brel::shelf::vorn::TestingHooks* vorn_private_testing_hooks(void);

#endif  // VORN_TESTING_HOOKS_H
