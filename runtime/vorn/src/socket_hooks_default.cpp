#include "socket_hooks.h"

namespace brel::shelf::vorn {

// Weak: replaced by the socket transport's definitions when it is linked in.

__attribute__((weak)) std::shared_ptr<ConnectionHandler> ConnectOverSocket(
    const std::string&, const std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&, const std::string*) {
  return nullptr;
}

__attribute__((weak)) std::unique_ptr<SocketListener> ListenOnSocket(const std::string&) {
  return nullptr;
}

}  // namespace brel::shelf::vorn
