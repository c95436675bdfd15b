#ifndef VORN_SOCKET_SERVED_SOCKET_H
#define VORN_SOCKET_SERVED_SOCKET_H

#include <string>

#include "vorn/server_info.h"

namespace brel::shelf::vorn::uds {

// The process's record of which socket serves which component, behind
// ServedSocket (vorn/server_info.h). A SocketServer (`owner`) notes its socket
// once it listens and forgets it when it stops; a late forget by a server that
// stopped leaves the record of its successor alone.
void NoteServedSocket(const std::string& component, ServerSocket socket, const void* owner);
void ForgetServedSocket(const std::string& component, const void* owner);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SERVED_SOCKET_H
