#ifndef VORN_SOCKET_RUNTIME_DIR_H
#define VORN_SOCKET_RUNTIME_DIR_H

#include <string>

#include "vorn/export.h"

namespace brel::shelf::vorn::uds {

// The rendezvous directory of this process's user: $VORN_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/vorn, else /tmp/vorn-<euid>. Read from the environment at
// each call, so that every registration and connection sees the current value.
// Throws std::runtime_error when VORN_RUNTIME_DIR is set but not absolute (a
// relative one would move with the working directory).
VORN_EXPORT std::string ResolveRuntimeDir();

// Server side: creates `dir` with mode 0700 if it is missing (its parent must
// exist), then checks it as CheckRuntimeDir does. Throws std::runtime_error
// saying what is wrong.
VORN_EXPORT void PrepareRuntimeDir(const std::string& dir);

// Both sides: `dir` must be a real directory (not a symlink) owned by our
// effective uid with no group or other access; anything else may be another
// user's trap in a shared /tmp. Returns false when `dir` does not exist, throws
// std::runtime_error when it exists but fails a check.
VORN_EXPORT bool CheckRuntimeDir(const std::string& dir);

// "<dir>/<component>.sock". Throws std::runtime_error when the component is
// empty, holds '/' or a NUL byte (it must not leave the directory), or when the
// path does not fit a sockaddr_un.
VORN_EXPORT std::string SocketPathFor(const std::string& dir, const std::string& component);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_RUNTIME_DIR_H
