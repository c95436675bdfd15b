#ifndef ZEB_SRC_ZEBX_SERVER_LEVEL_H
#define ZEB_SRC_ZEBX_SERVER_LEVEL_H

// The level of the server at the other end of each client connection: kept
// by Connect from the level query (protocol.h), read by the proxies before
// they send an addition and by Session::level().
//
// Kept beside the connection rather than in it: the runtime's connections
// know nothing of a module's versions, and the proxies of a connection are
// made by the runtime (MakeProxy) from the connection alone. An entry goes
// with its connection: it holds the connection weakly and is dropped once
// the connection is gone.
//
// Threads: every function may be called from any thread.

#include <optional>

#include "vorn/codec.h"
#include "vorn/result.h"
#include "zeb/zebx_level.h"

namespace brel::iface::zebx::detail {

// What this library serves: its interface version and every addition.
ServerLevel OwnLevel();
// The base: what a server without a level query offers.
ServerLevel BaseLevel();
// What an implementation compiled with headers of `headers_level` serves:
// the additions up to it (up to this library's own above it), and the
// version of the last of them.
ServerLevel LevelOfHeaders(int headers_level);

// On a client end, the level of the server (Connect keeps it); on a server
// end, the level of the registered implementation that serves it (its root
// factory keeps it), which its method tables and level query go by.
void KeepLevel(const brel::shelf::vorn::ConnectionPtr& connection, ServerLevel level);
// The kept level; the base for a connection Connect did not ask, so that
// nothing but the base goes to a server whose level is not known.
ServerLevel KeptLevel(const brel::shelf::vorn::ConnectionPtr& connection);

// Nothing when the server of `connection` offers `feature` (a name of
// kAdditions); otherwise the refusal of a call of it, kNotSent, naming the
// server's version and what it lacks.
std::optional<brel::shelf::vorn::Failed> Unoffered(
    const brel::shelf::vorn::ConnectionPtr& connection, const char* feature);

// True for a version of the form "1.2.3" (decimal, each at most 9 digits).
bool IsVersion(const std::string& text);

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_SERVER_LEVEL_H
