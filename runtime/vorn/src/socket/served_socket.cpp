/*
 * Keeps a process-wide map from component name to the socket that serves it, behind one mutex, and
 * separately works out where a component would be served. A newer note for a component replaces
 * the older record, and the owner pointer decides whether a forget still applies. SocketToServe
 * does not consult the map.
 */
#include "served_socket.h"

#include <map>
#include <mutex>
#include <utility>

#include "activation.h"
#include "runtime_dir.h"

namespace brel::shelf::vorn::uds {

namespace {

std::mutex& ServedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by ServedMutex(). Never destroyed: a server stopped by the exit
// hook may forget its socket after static destructors began.
struct Record {
  ServerSocket socket;
  const void* owner = nullptr;
};

std::map<std::string, Record>& Served() {
  static auto* served = new std::map<std::string, Record>;
  return *served;
}

}  // namespace

void NoteServedSocket(const std::string& component, ServerSocket socket, const void* owner) {
  std::lock_guard<std::mutex> lock(ServedMutex());
  Served()[component] = Record{std::move(socket), owner};
}

void ForgetServedSocket(const std::string& component, const void* owner) {
  std::lock_guard<std::mutex> lock(ServedMutex());
  const auto it = Served().find(component);
  if (it != Served().end() && it->second.owner == owner) Served().erase(it);
}

}  // namespace brel::shelf::vorn::uds

namespace brel::shelf::vorn {

ServerSocket ServedSocket(const std::string& component) {
  std::lock_guard<std::mutex> lock(uds::ServedMutex());
  const auto it = uds::Served().find(component);
  // The result is copied out before the lock is released, so a later forget cannot touch it.
  return it == uds::Served().end() ? ServerSocket{} : it->second.socket;
}

ServerSocket SocketToServe(const std::string& component) noexcept {
  try {
    const uds::ActivatedSocket activated = uds::FindActivatedSocket(component);
    // A socket handed over wins; the runtime dir is not even resolved then, so a bad
    // VORN_RUNTIME_DIR does no harm.
    if (activated.fd >= 0) return {SocketOrigin::kHandedOver, activated.path};
    return {SocketOrigin::kRuntimeDir, uds::SocketPathFor(uds::ResolveRuntimeDir(), component)};
  } catch (...) {
    // Resolving the dir or building the path can throw, for instance on an empty component; the
    // caller then gets a default ServerSocket.
    return {};
  }
}

}  // namespace brel::shelf::vorn
