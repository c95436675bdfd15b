#ifndef ZEB_ZEBX_INTERFACES_H
#define ZEB_ZEBX_INTERFACES_H

// The extended settings interface: module "zebx", served beside the module
// "zeb" by the same server on the same component ("ZEB"), on the same
// connection. It adds what zeb's fixed interface lacks: removing keys, listing
// domains and keys, a checked write, revisions and watching for changes.
// Those are its base (1.0.0), which every server of it serves; later
// operations are additions that a server may lack (zeb/zebx_level.h).
//
// Every operation answers a Result (vorn/result.h): its value, or what became
// of the call (the connection was lost, the call timed out, or the server
// refused it with its reason). None throws for a failed call, and none uses an
// empty answer for a failure.
//
// Threads: a client's objects may be used from any thread; each call blocks
// until its answer (callers of one connection take turns). On the server,
// calls arrive on the runtime's threads, calls of one connection one after
// the other.
//
// Disconnect: once its connection is lost every call of an object fails at
// once (kConnectionLost); Connect again. brel::shelf::vorn::IsConnectionAlive
// tells beforehand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/binding.h"
#include "vorn/connect_error.h"
#include "vorn/result.h"
#include "zeb/export.h"
#include "zeb/interfaces.h"
#include "zeb/values.h"
#include "zeb/zebx_bulk.h"
#include "zeb/zebx_level.h"
#include "zeb/zebx_types.h"

namespace brel::iface::zebx {

// The class template itself rather than an alias of it: gcc describes an
// alias template as one typedef for all of its instances, and abidiff
// (scripts/abi) then takes them for one type and misses a change of the
// others. The same types either way; zebx::Result<T> reads as before.
using brel::shelf::vorn::Result;

// The answer to a watch that a server gives later (IDomain::startWatch):
// copyable, usable from any thread, the first Answer wins and later ones
// return false; dropping every copy unanswered fails the call.
class ZEB_EXPORT WatchAnswer {
 public:
  using Value = WatchBatch;
  explicit WatchAnswer(brel::shelf::vorn::Later<WatchBatch> later);
  // True when the answer went to the client.
  bool Answer(const Result<WatchBatch>& batch) const;
  bool IsClientConnected() const;
  // Runs once the client is gone (at once when it is gone already), on the
  // thread that noticed, outside every runtime lock.
  void OnClientGone(std::function<void()> callback) const;
  // Names the client's connection: equal for the calls of one connection
  // (and for no other connection's while any of them is held), so that a
  // server can budget what each connection parks. Compare it, never use it.
  const void* client() const;

 private:
  brel::shelf::vorn::Later<WatchBatch> later_;
};

// The answer to a watch set's next (IWatchSet::startNext) that a server gives
// later: as WatchAnswer.
class ZEB_EXPORT WatchSetAnswer {
 public:
  using Value = WatchSetBatch;
  explicit WatchSetAnswer(brel::shelf::vorn::Later<WatchSetBatch> later);
  // True when the answer went to the client.
  bool Answer(const Result<WatchSetBatch>& batch) const;
  bool IsClientConnected() const;
  void OnClientGone(std::function<void()> callback) const;

 private:
  brel::shelf::vorn::Later<WatchSetBatch> later_;
};

class ILoad;

// One settings domain.
class ZEB_EXPORT IDomain {
 public:
  virtual ~IDomain();

  // The keys that are set, in byte order.
  virtual Result<std::vector<std::string>> listKeys() = 0;
  // The settings of `keys` (in the order asked) that are set, and the
  // defaults of those that are not but have one in the server's schema (as
  // entries of revision 0: readTyped tells them apart); or with no keys every
  // stored setting (no defaults); all at one revision.
  virtual Result<Snapshot> read(const std::vector<std::string>& keys) = 0;
  // Writes every item in one commit (of two with one key the later wins);
  // the commit's revision. A refused write has written nothing: among the
  // refusals, an item whose value does not fit its key's type in the server's
  // schema (the reason names the key, the value and the rule).
  virtual Result<Revision> write(const std::vector<zeb::SettingItem>& items) = 0;
  // Removes the keys that are set, in one commit. A removed key with a
  // default reads as its default again.
  virtual Result<RemoveResult> remove(const std::vector<std::string>& keys) = 0;
  // Makes the domain hold exactly `items`: writes them and removes every other
  // key, in one commit; its revision. Checked as write is.
  virtual Result<Revision> replace(const std::vector<zeb::SettingItem>& items) = 0;

  // The changes after `request.after` (see WatchRequest, WatchBatch). A client
  // calls this one; it blocks until there are changes or the hold time passed.
  // The call holds its connection's turn all the while: a watch wants a
  // connection of its own (Watch in zeb/zebx_watch.h does this for you).
  virtual Result<WatchBatch> watch(const WatchRequest& request) = 0;
  // What the runtime calls on the server: answer `answer` now or later, from
  // any thread; no runtime thread waits meanwhile. The default answers at once
  // with watch(request); a server that holds watches overrides it.
  virtual void startWatch(const WatchRequest& request, WatchAnswer answer);

  // A write of this domain in parts, for more settings than one call
  // carries (see ILoad); with `replace` its commit also removes every key
  // the load does not hold, as replace does. The default refuses: a server
  // that takes loads overrides it. An addition (kLoadInParts, 1.1.0): a
  // client's call fails at once, unsent, where the server lacks it.
  virtual Result<std::shared_ptr<ILoad>> load(bool replace);

  // The current revision of the store the domain lives in: the server's own,
  // or, for a domain the server keeps in a fleet's cluster, the fleet's (a
  // history of its own). A watch "from now on" starts here. The default
  // refuses. An addition (kHomes, 1.2.0), after load: a virtual function
  // placed among the older ones would move their slots, which applications
  // built against 1.0.0 call by number.
  virtual Result<RevisionMark> revision();

  // What the server's schema says of each of `keys`, in the order asked. The
  // default refuses: a server without a schema need not override it. An
  // addition (kTypedSchema, 1.3.0): a client's call fails at once, unsent,
  // where the server lacks it, as schema and check do.
  virtual Result<std::vector<KeyDescription>> describe(const std::vector<std::string>& keys);
  // read's answer with each entry's source (TypedEntry): stored, or the
  // default of a key that is not set. The default answers read's entries as
  // stored, which a server without a schema needs no more than; one with
  // defaults overrides it (and read answers what it does, without the
  // sources). An addition (kTypedSchema, 1.3.0): from a server that lacks it
  // a client gets read's answer, every entry taken as stored.
  virtual Result<TypedSnapshot> readTyped(const std::vector<std::string>& keys);

  // The bulk forms (zeb/zebx_bulk.h, where the views' lifetimes are), an
  // addition (kBulk, 1.4.0): against a server that lacks it a client sends
  // the base's write, replace or read where that does the same, and fails
  // at once, unsent, where it does not (a read in parts).
  //
  // writeItems and replaceItems do what write and replace do, from views.
  // The defaults copy the items into records and call write and replace: a
  // server overrides them to take the views as they are.
  virtual Result<Revision> writeItems(Span<ItemView> items);
  virtual Result<Revision> replaceItems(Span<ItemView> items);
  // What the server answers to readItems: the entries of `request`, written
  // into `answer` (which stops taking them when full; see EntryWriter). The
  // default answers from read(), by copies; a server overrides it to write
  // its rows straight into the answer. Called by the library, not by
  // clients.
  virtual Result<void> serveRead(const ReadRequest& request, EntryWriter& answer);

  // A read as ReadRequest says, answered as views into one buffer: the
  // client's call (over a connection one message, whatever the number of
  // entries; on a local object, serveRead).
  Result<EntriesSnapshot> readItems(const ReadRequest& request);
};

// A load in progress: settings of one domain sent in as many calls as they
// need and written in one commit. The server keeps what was added until
// commit, or until this object goes (then nothing is written); it bounds
// what one load and all loads at once may hold, and an add past that is
// refused with its reason and leaves the load as it was.
class ZEB_EXPORT ILoad {
 public:
  virtual ~ILoad();
  // Adds `items` (of two with one key, the later wins). An item whose value
  // does not fit its key's type in the server's schema refuses the add as
  // write is refused, and leaves the load as it was.
  virtual Result<void> add(const std::vector<zeb::SettingItem>& items) = 0;
  // Writes everything added in one commit and ends the load; the commit's
  // revision. A refused commit has written nothing; the load is over then too.
  virtual Result<Revision> commit() = 0;
};

// Many watches of many domains and filters on one connection, as one stream
// of answers (IZebxServer::watchSet): the server keeps each watch's place,
// and one call (next) waits for whichever has news. An addition (kWatchSet,
// 1.5.0).
//
// A client adds watches, each from its own revision, and calls next again
// and again; each answer tells what each watch that has news has to say
// (WatchSetItem), and the set goes on for each from where that answer
// reached. A watch answered in one next is watched again when the next
// next comes, so nothing is lost between two calls: what was committed
// meanwhile is answered from the server's kept history. The server holds
// each watch as it holds a parked watch: within its watch budgets (a watch
// past them is refused, or ends) and, under an access policy, telling a
// watcher only what it may read.
//
// A next that failed (the connection was lost, the call timed out) leaves
// the set's places unknown: open another set and add the watches again from
// the revisions delivered. The Watch helper (zeb/zebx_watch.h) does this.
class ZEB_EXPORT IWatchSet {
 public:
  virtual ~IWatchSet();
  // Adds `entries` (tags new to the set, each once): every one or, refused
  // with the reason (a tag in use, a filter or domain the caller may not
  // read, the watch budget), none.
  virtual Result<void> add(const std::vector<WatchSetEntry>& entries) = 0;
  // Removes the watches of `tags`; tags the set does not hold are passed
  // over. What a removed watch had to say is dropped.
  virtual Result<void> remove(const std::vector<uint64_t>& tags) = 0;
  // What the set's watches have to say; blocks until one has news or
  // `hold_ms` passed (then no items). Pass less than the call's timeout, as
  // for IDomain::watch. A client calls this one.
  virtual Result<WatchSetBatch> next(uint32_t hold_ms) = 0;
  // What the runtime calls on the server: answer `answer` now or later. The
  // default answers at once with next(hold_ms).
  virtual void startNext(uint32_t hold_ms, WatchSetAnswer answer);
};

// The root of the extended interface.
class ZEB_EXPORT IZebxServer {
 public:
  virtual ~IZebxServer();

  // The domains that hold at least one setting, in byte order.
  virtual Result<std::vector<std::string>> listDomains() = 0;
  // The domain `name` (one that holds nothing yet as well).
  virtual Result<std::shared_ptr<IDomain>> openDomain(const std::string& name) = 0;
  // The store's current revision.
  virtual Result<RevisionMark> revision() = 0;
  // Where the server keeps its domains and how current each home is. The
  // default refuses: a server that keeps everything in one store need not
  // say more than revision() does.
  virtual Result<ServerStatus> status();

  // The schema in force, as the JSON document the server read ("{}" when it
  // has none). The default refuses, as IDomain::describe's does.
  virtual Result<std::string> schema();
  // The stored settings that do not fit the schema in force. The default
  // refuses, as IDomain::describe's does.
  virtual Result<CheckReport> check();

  // A new watch set (IWatchSet), held while the client holds it. The default
  // refuses. An addition (kWatchSet, 1.5.0): a client's call fails at once,
  // unsent, where the server lacks it.
  virtual Result<std::shared_ptr<IWatchSet>> watchSet();
};

// A connection to the settings server with both of its modules.
struct Session {
  // The zeb module's root service: always there.
  std::shared_ptr<zeb::IZebServer> settings;
  // The extended interface; null when the server offers zeb alone (an older
  // server), and then `unavailable` says so in a sentence.
  std::shared_ptr<IZebxServer> extended;
  std::string unavailable;

  // What `extended` offers (zeb/zebx_level.h), as Connect learnt it: the
  // server's version and the additions it serves. For a local
  // implementation, this library's level; with no extended interface, an
  // empty version and no additions.
  ZEB_EXPORT ServerLevel level() const;
};

// Which settings service a client reaches, as systemctl's and busctl's
// --user and --system choose.
enum class Service : uint8_t {
  // This user's: where IZebServer::Connect() looks (this process when it
  // serves the settings, else the runtime dir the environment names).
  kUser = 0,
  // The one service of the whole system, shared by every local user, at
  // SystemServiceSocket() whatever the environment says. Its directory
  // belongs to root; the server answering there must run as root.
  kSystem = 1,
};

// Connects to the settings server of this user as IZebServer::Connect() does
// (same socket, same rules), asking for both modules in one hello; against a
// server that offers zeb alone it falls back to zeb. When no connection is
// made, LastConnectFailure() says why and the reason names the socket tried:
// kConnectionLost when no server answers, kNotSent when it refused us, a
// setting is malformed or anything else kept the connection from being made.
// Fails with kFailedAtServer when the server answers but zeb's root query
// fails or speaks another version. Where the extended interface cannot be
// used (a server without it, another major version of it, a failed root or
// level query) the session has zeb alone and says why in `unavailable`.
ZEB_EXPORT Result<Session> Connect();
// The same, to the service `service` names.
ZEB_EXPORT Result<Session> Connect(Service service);

// Where the system's settings service listens: /run/zeb/vorn/ZEB.sock (the
// packaged system socket unit's place).
ZEB_EXPORT const char* SystemServiceSocket();

// Why the last Connect on the calling thread made no connection
// (vorn/connect_error.h): kNoServer when nothing answers at the socket tried,
// kRefused, kBadSetting or kOther; empty when it made one (whatever failed
// after that), and before the first Connect. Kept beside the call, as
// LastCallOutcome is, since a Result's layout is fixed for all of 1.x.
//
//   auto session = zebx::Connect();
//   if (!session && zebx::LastConnectFailure() == vorn::ConnectFailure::kNoServer) ...
ZEB_EXPORT std::optional<brel::shelf::vorn::ConnectFailure> LastConnectFailure() noexcept;

// Publishes `server` as the extended interface beside the zeb module's
// registration (IZebServer::RegisterServer) of this process, or on its own;
// replaces an earlier one. Fails when the runtime cannot listen.
//
// `headers_level` is the level of the headers the classes of `server` (and
// of the objects it hands out) were compiled with (zeb/zebx_level.h): leave
// it to its default, which the compiler takes from the headers the call is
// compiled with. The library calls no virtual function of an addition above
// it, and a client's level query learns the additions up to it alone, so a
// server built against older headers is never called through a slot its
// classes lack: the client's call of what it lacks is refused, unsent. (A
// server built against 1.0.0 calls the one-argument form of 1.0.0, which
// the library keeps and takes for level 0.)
ZEB_EXPORT Result<void> RegisterServer(std::shared_ptr<IZebxServer> server,
                                       int headers_level = kHeaderLevel);
// Withdraws it: no new connection reaches it; objects handed out keep working.
ZEB_EXPORT void UnregisterServer();

// The interface version of this library's zebx (its level: "1.5.0" has the
// additions up to kWatchSet), and the protocol checksum of the base, which
// the root query of every server answers and Connect requires.
ZEB_EXPORT const char* InterfaceVersion();
ZEB_EXPORT const char* ProtocolChecksum();

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_INTERFACES_H
