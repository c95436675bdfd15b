#ifndef ZEB_ZEBX_TYPES_H
#define ZEB_ZEBX_TYPES_H

// The values of the extended settings interface (module "zebx"): revisions,
// snapshots and the requests and answers of a watch. Plain values that copy
// freely.

#include <cstdint>
#include <string>
#include <vector>

#include "zeb/export.h"

namespace brel::iface::zebx {

// Every committed change of the store (through either module: a write, a
// removal, a load) raises the store's revision by one; every setting it
// changed records that revision.
using Revision = int64_t;

// Names one history of revisions. A store made anew (or a throw-away one
// started again) begins another history, whose revision 5 has nothing to do
// with the old one's: a watcher that names the history it saw is told to
// re-read (a resync) instead of being given someone else's changes.
using HistoryId = uint64_t;

// A point in a history. History 0 stands for "whichever the server has".
struct RevisionMark {
  HistoryId history = 0;
  Revision revision = 0;
  bool operator==(const RevisionMark& other) const {
    return history == other.history && revision == other.revision;
  }
  bool operator!=(const RevisionMark& other) const { return !(*this == other); }
};

// A setting as a read answers it: as it is stored, with the revision of its
// last change, or the default of a key that is not set (revision 0).
//
// Entry and Snapshot keep the layout of 1.0.0: applications built then
// hold them (in vectors, in every Result of read) with that size, so what a
// later release tells of an entry goes into a type of its own (TypedEntry).
struct Entry {
  std::string key;
  std::string value;
  Revision revision = 0;
  bool operator==(const Entry& other) const {
    return key == other.key && value == other.value && revision == other.revision;
  }
};

// Settings of one domain, all read at one revision.
struct Snapshot {
  RevisionMark mark;
  // In the order asked, defaults of unset keys among them; when every setting
  // was asked for (no keys), those stored, by key bytes.
  std::vector<Entry> entries;
};

// Where the value of an entry comes from: the store, or, for a key that is
// not set, the default the server's schema gives it.
enum class Source : uint8_t { kStored = 0, kDefault = 1 };

// An entry of a typed read (IDomain::readTyped): the entry, and where its
// value comes from.
struct TypedEntry : Entry {
  Source source = Source::kStored;
  bool operator==(const TypedEntry& other) const {
    return Entry::operator==(other) && source == other.source;
  }
};

// A snapshot whose entries say where each value comes from.
struct TypedSnapshot {
  RevisionMark mark;
  std::vector<TypedEntry> entries;  // as Snapshot's
};

// What a removal did: the revision it committed (the current one when none of
// its keys was set, which changes nothing) and the keys it removed.
struct RemoveResult {
  Revision revision = 0;
  std::vector<std::string> removed;
};

// Which settings of a domain a watch reports.
struct ZEB_EXPORT WatchFilter {
  enum class Kind : uint8_t { kAll = 0, kKeys = 1, kPrefix = 2 };
  Kind kind = Kind::kAll;
  std::vector<std::string> keys;  // kKeys: exactly these
  std::string prefix;             // kPrefix: those whose key begins with these bytes

  static WatchFilter All();
  static WatchFilter Keys(std::vector<std::string> keys);
  static WatchFilter Prefix(std::string prefix);
  bool Matches(const std::string& key) const;
};

// Asks for the changes of a domain after a revision. The server answers as
// soon as there are some, or after `hold_ms` with nothing new; a client
// passes less than its call timeout (VORN_CALL_TIMEOUT_MS), so that the
// answer comes before it gives up. A server may hold a call for less.
struct WatchRequest {
  WatchFilter filter;
  RevisionMark after;
  uint32_t hold_ms = 0;
};

// One committed change of a setting.
//
// A removal of a key whose schema gives a default brings the key back to that
// default: the change is kRemoved, and `value` holds the default, which reads
// answer from then on (Entry::source kDefault). For a key without a default a
// removal's value is empty; a default may itself be empty, and
// IDomain::describe tells the two apart. The default is the one the schema in
// force gave when the change reached the server's watches (for changes made
// before the server started, the one in force at its start).
struct Change {
  enum class Kind : uint8_t { kSet = 0, kRemoved = 1 };
  Kind kind = Kind::kSet;
  std::string key;
  std::string value;  // kSet: the new value; kRemoved: the key's default, or empty
  Revision revision = 0;
  bool operator==(const Change& other) const {
    return kind == other.kind && key == other.key && value == other.value &&
           revision == other.revision;
  }
};

// The answer to a watch.
//   kChanges     the changes the filter selects after the asked revision, in
//                commit order (several may share a revision: one commit);
//                `reached` says up to where they are complete
//   kNothingNew  nothing the filter selects happened up to `reached`
//   kResync      the asked revision cannot be continued: it is older than the
//                history the server keeps, or of another history, or newer
//                than the server's. Re-read the settings (at `reached` or
//                later) and watch on from there; nothing is given in part
struct WatchBatch {
  enum class Kind : uint8_t { kChanges = 0, kNothingNew = 1, kResync = 2 };
  Kind kind = Kind::kNothingNew;
  RevisionMark reached;
  std::vector<Change> changes;
};

// One watch of a watch set (IWatchSet): the changes of `domain` that
// `filter` selects after `after`, as a watch (WatchRequest) of that domain
// asks. `tag` names it in the set's answers: the client's choice, one per
// watch of a set.
struct WatchSetEntry {
  uint64_t tag = 0;
  std::string domain;
  WatchFilter filter;
  RevisionMark after;
};

// What a watch set tells of one of its watches.
struct WatchSetItem {
  uint64_t tag = 0;
  std::string domain;
  // As a watch of the domain is answered: its changes (complete up to
  // `reached`), nothing new up to `reached`, or a resync. The set goes on
  // from `reached`.
  WatchBatch batch;
  // Not empty: the watch ended and left the set, for this reason (a reload
  // of the server's access policy took away the right to read what it
  // selects, the server is stopping, it could not be parked again within the
  // server's watch budget); `batch` says nothing then.
  std::string ended;
};

// The answer of IWatchSet::next: the watches that have something to say,
// each at most once, in the order their news reached the server (for one
// history, commit order).
struct WatchSetBatch {
  std::vector<WatchSetItem> items;
};

// One home of a server's domains and how current its answers are: "local"
// (the server's own store) or "fleet" (domains kept in a cluster shared by
// many machines, answered from the server's copy of them).
struct HomeStatus {
  std::string name;
  // The domains it holds: names, or names ending in "*" for every domain
  // that begins with what stands before it; empty for "local" (every domain
  // no other home holds).
  std::vector<std::string> patterns;
  // Its revision now (a fleet's revisions are its cluster's, a history of
  // their own).
  RevisionMark mark;
  // True while the copy cannot be confirmed current (the cluster cannot be
  // reached or has no quorum): reads answer what the copy holds, and writes
  // fail.
  bool stale = false;
  // Since when (milliseconds since the Unix epoch): the last moment the copy
  // was known current. 0 when not stale.
  int64_t stale_since_ms = 0;
  // A sentence for people: where it lives, and why it is stale.
  std::string detail;
};

struct ServerStatus {
  std::vector<HomeStatus> homes;
};

// What the server's schema says of one key of a domain (IDomain::describe).
// Bounds and defaults are in the type's text form, as a write must spell them.
struct KeyDescription {
  std::string key;
  bool declared = false;  // the schema names the key; when not, the rest is empty
  // "string", "bool", "int", "double" or "enum"; empty: the key takes any
  // bytes and writes of it are not checked.
  std::string type;
  std::string min;        // int, double: the lowest value taken; empty: no bound
  std::string max;        // int, double: the highest value taken; empty: no bound
  std::string max_bytes;  // string: the longest value in bytes (decimal); empty: no bound
  std::vector<std::string> choices;  // enum: the values it takes, in the schema's order
  bool has_default = false;
  std::string default_value;  // what a read answers while the key is not set
  std::string summary;
  std::string description;
  // What getPossibleValues answers for the key (zeb's form of the schema).
  std::vector<std::string> sub_keys;
  std::vector<std::vector<std::string>> values;
};

// A stored setting that does not fit the schema in force: written before a
// schema change that the value no longer fits (writes are checked, and a
// schema change rewrites nothing).
struct Misfit {
  std::string domain;
  std::string key;
  std::string value;
  std::string reason;  // as a write of the value would be refused
};

// What IZebxServer::check found.
struct CheckReport {
  std::vector<Misfit> misfits;  // by domain, then key, in byte order
  uint64_t checked = 0;         // the stored settings looked at
  // False when there were more misfits than one answer carries: those here
  // are the first.
  bool complete = true;
};

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_TYPES_H
