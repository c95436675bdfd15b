#ifndef VORN_CONNECT_ERROR_H
#define VORN_CONNECT_ERROR_H

#include <stdexcept>
#include <string>

#include "vorn/export.h"

namespace brel::shelf::vorn {

// Why no connection to a component was made. A client tells its user what to
// do from this: start the server, fix a setting, or ask for access.
enum class ConnectFailure {
  // Nothing answers at the socket tried: no runtime dir or socket there, a
  // stale socket, a backlog that stayed full, no hello reply in time, or a
  // peer that hung up without one. Also: not registered in this process.
  kNoServer,
  // Something there refused us: the system (EACCES or EPERM reaching the dir
  // or the socket), or the server itself (its error frame in the hello: our
  // uid, its admission caps).
  kRefused,
  // A setting of the runtime in the environment is malformed
  // (VORN_CALL_TIMEOUT_MS=abc, a relative VORN_RUNTIME_DIR); the message
  // names the variable. Nothing was tried.
  kBadSetting,
  // Anything else: a dir that may not be trusted, a server that speaks
  // another protocol or lacks a required module, a shared region refused.
  kOther,
};

// "no server", "refused", "bad setting", "other".
VORN_EXPORT const char* ConnectFailureName(ConnectFailure failure) noexcept;

// What Connector::ConnectImpl throws when it makes no connection: a
// std::runtime_error whose message names the component and the socket tried,
// with the kind of failure beside it.
class VORN_EXPORT ConnectError : public std::runtime_error {
 public:
  ConnectError(ConnectFailure failure, const std::string& message);
  ~ConnectError() override;
  ConnectError(const ConnectError&) = default;
  ConnectError& operator=(const ConnectError&) = default;

  ConnectFailure failure() const noexcept { return failure_; }

 private:
  ConnectFailure failure_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_CONNECT_ERROR_H
