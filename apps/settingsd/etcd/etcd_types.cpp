/*
 * Builds the request values for etcd, so that callers fill in only the fields that matter for each
 * kind and the rest keep their defaults.
 */
#include "etcd_types.h"

#include <utility>

namespace zeb::settingsd::etcd {

std::string PrefixEnd(const std::string& prefix) {
  // Trailing 0xff bytes cannot be raised and are dropped: "ab" gives "ac", and "a" followed by
  // 0xff gives "b".
  std::string end = prefix;
  while (!end.empty()) {
    // Read as unsigned because a signed char would hold 0xff as -1 and pass the test below.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // etcd reads a range end of one zero byte as "every key from `key` on".
  return std::string(1, '\0');
}

RangeRequest RangeRequest::Of(std::string key, std::string range_end) {
  RangeRequest request;
  request.key = std::move(key);
  request.range_end = std::move(range_end);
  return request;
}

Compare Compare::Number(std::string key, std::string range_end, Target target, Result result,
                        int64_t number) {
  Compare compare;
  compare.key = std::move(key);
  compare.range_end = std::move(range_end);
  compare.target = target;
  compare.result = result;
  compare.number = number;
  return compare;
}

Operation Operation::Put(std::string key, std::string value) {
  Operation op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  return op;
}

Operation Operation::Delete(std::string key, std::string range_end) {
  // A delete names its keys just as a range does, so only the kind differs.
  Operation op = Range(std::move(key), std::move(range_end));
  op.kind = Kind::kDelete;
  return op;
}

Operation Operation::Range(std::string key, std::string range_end) {
  Operation op;
  op.kind = Kind::kRange;
  op.key = std::move(key);
  op.range_end = std::move(range_end);
  return op;
}

}  // namespace zeb::settingsd::etcd
