#ifndef VORN_SOCKET_RUNTIME_DIR_H
#define VORN_SOCKET_RUNTIME_DIR_H

#include <sys/types.h>

#include <optional>
#include <string>


namespace brel::shelf::vorn::uds {

// The rendezvous directory: $VORN_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vorn,
// else /tmp/vorn-<euid>. Read from the environment at each call, so that every
// registration and connection sees the current value. `*configured` (if
// given) says whether it came from VORN_RUNTIME_DIR, which an operator set on
// purpose. Throws std::runtime_error when VORN_RUNTIME_DIR is set but not
// absolute (a relative one would move with the working directory).
std::string ResolveRuntimeDir(bool* configured = nullptr);

// Who may reach a server's socket through the file system. SO_PEERCRED stays
// the gate either way: the layout only decides who gets as far as asking.
//   kPrivate: dir 0700, socket 0600; only our own uid can connect.
//   kShared:  dir 0711 (others may pass through, not list or create), socket
//             0666; for a server with VORN_ALLOW_UIDS or one that admits
//             every uid (PeerGate::kEveryUid).
enum class DirAccess { kPrivate, kShared };

// Server side: creates `dir` with the layout's mode if it is missing (its
// parent must exist) and checks it: a real directory (not a symlink) owned by
// our effective uid that nobody else can write to. A private layout also
// refuses any access of group or others, except that our own shared layout
// (exactly 0711) is narrowed back to 0700; a shared layout widens a dir of
// ours to 0711. Throws std::runtime_error saying what is wrong.
void PrepareRuntimeDir(const std::string& dir, DirAccess access = DirAccess::kPrivate);

// The private check: `dir` must be a real directory owned by our effective
// uid with no group or other access; anything else may be another user's trap
// in a shared /tmp. Returns false when `dir` does not exist, throws
// std::runtime_error when it exists but fails a check.
bool CheckRuntimeDir(const std::string& dir);

// Client side: `dir` must be a real directory that gives group and others no
// read or write access (passing through is fine: a shared server's dir is
// 0711). Its owner must be our effective uid; or, when the operator named it
// in VORN_RUNTIME_DIR (`configured`), the uid the server there runs as. That
// uid is put in `*server_uid` for the caller to check on the connected socket
// (SO_PEERCRED) before it sends anything: a socket in a dir owned by X is only
// trusted if X answers on it. Returns false when `dir` does not exist; throws
// std::runtime_error when it fails a check.
bool CheckRuntimeDirForClient(const std::string& dir, bool configured,
                                          std::optional<uid_t>* server_uid);

// The socket file's mode for a layout.
mode_t SocketModeFor(DirAccess access);

// "<dir>/<component>.sock". Throws std::runtime_error when the component is
// empty, holds '/' or a NUL byte (it must not leave the directory), or when the
// path does not fit a sockaddr_un.
std::string SocketPathFor(const std::string& dir, const std::string& component);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_RUNTIME_DIR_H
