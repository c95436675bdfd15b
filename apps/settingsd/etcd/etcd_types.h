#ifndef ZEB_SETTINGSD_ETCD_ETCD_TYPES_H
#define ZEB_SETTINGSD_ETCD_ETCD_TYPES_H

// The requests and answers of etcd's v3 key-value API that the daemon uses,
// as plain values: keys and values are bytes, revisions 64-bit. The fields
// keep etcd's names (KeyValue.mod_revision, Compare.target) so that etcd's own
// documentation explains them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeb::settingsd::etcd {

// Why a request failed.
//   kUnreachable  no member could be reached (refused, reset, no route): the
//                 request was not processed
//   kTimedOut     no answer within the request's time: a write may or may not
//                 have been committed, and will show in the watch if it was
//   kRefused      etcd answered with an error (its code and message)
//   kBadAnswer    the answer is not what etcd's API says it is
class EtcdError final : public std::runtime_error {
 public:
  enum class Kind { kUnreachable, kTimedOut, kRefused, kBadAnswer };
  EtcdError(Kind kind, const std::string& what, int code = 0)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // etcd's gRPC status code for kRefused (14 unavailable, 11 out of range...).
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;
  uint64_t raft_term = 0;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
};

// Keys from `key` up to (not including) `range_end`; an empty `range_end`
// names `key` alone. PrefixEnd gives the end of every key that begins with
// a prefix.
struct RangeRequest {
  std::string key;
  std::string range_end;
  int64_t revision = 0;  // 0: the current one
  int64_t limit = 0;     // 0: no limit
  bool keys_only = false;
  bool count_only = false;
  bool serializable = false;  // answered by the member asked, without the leader

  static RangeRequest Of(std::string key, std::string range_end = std::string());
};

struct RangeResponse {
  ResponseHeader header;
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

// The end of the range of every key that begins with `prefix`: the prefix
// with its last byte below 0xff raised by one ("\0" for an empty prefix or
// one of 0xff bytes only: every key).
std::string PrefixEnd(const std::string& prefix);

struct Compare {
  enum class Target { kVersion, kCreate, kMod, kValue };
  enum class Result { kEqual, kGreater, kLess, kNotEqual };
  std::string key;
  std::string range_end;  // compares every key of the range
  Target target = Target::kMod;
  Result result = Result::kEqual;
  int64_t number = 0;  // kVersion, kCreate, kMod
  std::string value;   // kValue

  // A compare of a number (kVersion, kCreate, kMod) of the key or range.
  static Compare Number(std::string key, std::string range_end, Target target, Result result,
                        int64_t number);
};

struct Operation {
  enum class Kind { kPut, kDelete, kRange };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;      // kPut
  std::string range_end;  // kDelete, kRange

  static Operation Put(std::string key, std::string value);
  static Operation Delete(std::string key, std::string range_end = std::string());
  static Operation Range(std::string key, std::string range_end = std::string());
};

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<Operation> success;
  std::vector<Operation> failure;
};

// One operation's answer, in the order of the branch that ran.
struct OperationResult {
  Operation::Kind kind = Operation::Kind::kPut;
  int64_t deleted = 0;         // kDelete: how many keys went
  std::vector<KeyValue> kvs;   // kRange
};

struct TxnResponse {
  ResponseHeader header;
  bool succeeded = false;
  std::vector<OperationResult> responses;
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // kDelete: the key and the revision of the deletion
};

// One message of a watch stream.
struct WatchResponse {
  ResponseHeader header;
  bool created = false;
  bool canceled = false;
  // Set when the watch was canceled because its start revision is compacted:
  // the oldest revision that can still be watched.
  int64_t compact_revision = 0;
  std::string cancel_reason;
  std::vector<Event> events;
};

}  // namespace zeb::settingsd::etcd

#endif  // ZEB_SETTINGSD_ETCD_ETCD_TYPES_H
