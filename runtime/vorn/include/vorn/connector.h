#ifndef VORN_CONNECTOR_H
#define VORN_CONNECTOR_H

#include <memory>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/export.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

// Events of a connection that a connector may want to see.
class VORN_EXPORT IReceiver {
 public:
  virtual ~IReceiver();
  virtual void LogCall(const std::string& text) = 0;
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection) = 0;
};

namespace Ipc {
class VORN_EXPORT IServerListener {
 public:
  virtual ~IServerListener();
  virtual void ClientConnected() = 0;
  virtual void Disconnected() = 0;
};
}  // namespace Ipc

// Base of a module's connector: finds a registered component (ConnectImpl) or
// publishes one (RegisterServerImpl).
//
// Always owned by a shared pointer. Registration, unregistration and the
// creation of root stubs are serialised by the runtime: once
// UnregisterServerImpl returns, the root stub factory is never called again.
class VORN_EXPORT Connector : public std::enable_shared_from_this<Connector>,
                              public IReceiver,
                              public Ipc::IServerListener {
 public:
  ~Connector() override;

  void LogCall(const std::string& text) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override;
  void ClientConnected() override;
  void Disconnected() override;

 protected:
  Connector();

  // A client end connected to `component`: in-process when this process
  // registered it (the client end then owns the server end; dropping or
  // closing it drops that end's stubs), else over the Unix socket. Its module
  // list is the server's, so module ids agree at both ends. Throws
  // ConnectError (a std::runtime_error, vorn/connect_error.h) naming the
  // component (and the socket tried) and saying why: no server answers, it
  // refused us, a setting is malformed, or one of `modules` is not served;
  // never returns an empty connection.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string component,
                                                 std::string connect_argument,
                                                 std::vector<std::string> modules);
  // The same, asking for `optional` modules too: the connection is made when
  // the server serves every one of `required`, whether or not it serves the
  // optional ones; its modules() say which it has. A client of a module that
  // newer servers add beside an older one so falls back to the older one
  // alone against an older server. The hello lists the required modules,
  // then the optional ones.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string component,
                                                 std::string connect_argument,
                                                 std::vector<std::string> required,
                                                 std::vector<std::string> optional);
  // The same, over the Unix socket in `runtime_dir` (an absolute path) rather
  // than the dir the environment names, also when this process serves the
  // component: for a service whose place is fixed, such as a system-wide one.
  // `runtime_dir` is trusted as a VORN_RUNTIME_DIR is: a dir of another uid
  // only when the server answering in it runs as that uid.
  std::shared_ptr<ConnectionHandler> ConnectInDirImpl(std::string runtime_dir,
                                                      std::string component,
                                                      std::string connect_argument,
                                                      std::vector<std::string> required,
                                                      std::vector<std::string> optional);
  // Publishes `modules` of `component`: from now on a root query for them on a
  // new connection reaches a stub made by root_factory(object_address, 0,
  // connection). Registering the same component again from this connector
  // replaces the earlier registration (connections made before then reach the
  // new factory). Another connector of this process may publish other modules
  // of the same component beside it: each then has its own root, factory and
  // checksum, and a root query goes to the one its call header's module id
  // names (module id 0: the component's first module, as registered first).
  // Throws std::runtime_error when another connector of this process already
  // serves one of `modules` (or the component, when either lists none).
  void RegisterServerImpl(std::string component, bool register_flag,
                          std::string root_interface, void* object_address,
                          StubFactory root_factory, std::vector<std::string> modules);
  // Withdraws every registration of this connector. With none, does nothing.
  // Afterwards root queries on every connection made for them answer empty;
  // objects already handed out keep working. Destroying a connector does the
  // same.
  void UnregisterServerImpl();
  // Kept with later registrations; the hello of a connection announces the
  // checksum of the registration serving the component's first module.
  void SetProtocolChecksum(const std::string& checksum);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_CONNECTOR_H
