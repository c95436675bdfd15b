#ifndef ZEB_TESTS_SUPPORT_PLAIN_STUB_H
#define ZEB_TESTS_SUPPORT_PLAIN_STUB_H

// The parts of a test stub that tests do not care about: an object id, the
// address it answers, and a reference count. A test derives and writes
// Receive.
//
//   PlainStub    a count that never lets it go (a root, or a stub the test
//                keeps for good)
//   CountedStub  the count a real stub keeps: 1 when made, one more per
//                crossing, lowered by a release; at 0 or below the runtime
//                drops it

#include <atomic>
#include <cstdint>

#include "vorn/connection_handler.h"

namespace zeb_test {

class PlainStub : public brel::shelf::vorn::IStub {
 public:
  // Answers its own address.
  explicit PlainStub(int32_t id) : id_(id), address_(this) {}
  // Answers `address` (the object it stands for; null for none).
  PlainStub(int32_t id, void* address) : id_(id), address_(address) {}

  int32_t GetObjectId() override { return id_; }
  void* GetObjectAddress() override { return address_; }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }

 private:
  const int32_t id_;
  void* const address_;
};

class CountedStub : public PlainStub {
 public:
  using PlainStub::PlainStub;

  void IncreaseReferenceCount() override { count_.fetch_add(1); }
  int32_t DecreaseReferenceCount(int32_t amount) override {
    return count_.fetch_sub(amount) - amount;
  }
  int32_t count() const { return count_.load(); }

 private:
  std::atomic<int32_t> count_{1};
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_PLAIN_STUB_H
