#ifndef VORN_TESTING_H
#define VORN_TESTING_H

// Test seams of the runtime, in libzeb-testing (CMake target zeb::testing). None of them is on the hot path of a call: the
// observer is consulted once per ConnectImpl / registration.

#include <memory>
#include <string>
#include <vector>

#include "vorn/connection_handler.h"
#include "vorn/export.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

// Watches every call made on the Connector base, with its arguments. The calls
// still take effect as usual, except that OnConnectImpl may hand the caller a
// connection of its own choosing (for instance one that records every
// Allocate, Send and Free and answers Send from a script).
class VORN_TESTING_EXPORT ConnectorObserverForTesting {
 public:
  virtual ~ConnectorObserverForTesting();
  // A non-empty result is returned by ConnectImpl instead of a real connection.
  virtual std::shared_ptr<ConnectionHandler> OnConnectImpl(
      const std::string& component, const std::string& connect_argument,
      const std::vector<std::string>& modules);
  virtual void OnSetProtocolChecksum(const std::string& checksum);
  virtual void OnRegisterServerImpl(const std::string& component, bool register_flag,
                                    const std::string& root_interface, void* object_address,
                                    const StubFactory& root_factory,
                                    const std::vector<std::string>& modules);
  virtual void OnUnregisterServerImpl();
};

// Installs the process-wide observer (empty removes it).
VORN_TESTING_EXPORT void SetConnectorObserverForTesting(std::shared_ptr<ConnectorObserverForTesting> observer);

// Which transport ConnectImpl uses. kAuto: in-process when the component is
// registered in this process, else the Unix socket. kInProcess: only
// components registered in this process, and RegisterServerImpl does not
// listen on a socket. kSocket: always the socket, even for a component
// registered in this process. The environment variable VORN_TRANSPORT
// ("auto", "inprocess", "socket") sets the initial value; any other value is
// reported and taken as auto.
enum class TransportKind { kAuto, kInProcess, kSocket };
VORN_TESTING_EXPORT void SetTransportForTesting(TransportKind kind);

// Stubs currently held by the server ends of this process, root stubs included.
VORN_TESTING_EXPORT size_t HeldStubCountForTesting();

// How many times this process has given freed memory back to the system
// (after a server end let go of many stubs at once).
VORN_TESTING_EXPORT size_t MemoryTrimCountForTesting();

// What the calling thread keeps for reuse: idle streams (the Allocate/Free
// pool), heap buffers of the buffer cache and their bytes, and its large
// (mapped) buffers.
struct StreamReuseForTesting {
  size_t pooled_streams;
  size_t cached_buffers;
  size_t cached_bytes;
  size_t large_buffers;
};
VORN_EXPORT StreamReuseForTesting ThisThreadStreamReuseForTesting();

// A client end joined to `server_end` by the in-process transport, without a
// registration: Send runs server_end->Dispatch on the calling thread. The
// client end owns the server end and closes it when it is closed or dropped.
// The client end carries the server end's module list.
VORN_TESTING_EXPORT std::shared_ptr<ConnectionHandler> ConnectInProcessForTesting(
    std::shared_ptr<ConnectionHandler> server_end);

}  // namespace brel::shelf::vorn

#endif  // VORN_TESTING_H
