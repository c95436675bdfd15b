#ifndef ZEB_TESTS_SUPPORT_PLAIN_STUB_H
#define ZEB_TESTS_SUPPORT_PLAIN_STUB_H

// The parts of a test stub that tests do not care about: an object id, its own
// address, a reference count that never lets it go. A test derives and writes
// Receive.

#include <cstdint>

#include "vorn/connection_handler.h"

namespace zeb_test {

class PlainStub : public brel::shelf::vorn::IStub {
 public:
  explicit PlainStub(int32_t id) : id_(id) {}
  int32_t GetObjectId() override { return id_; }
  void* GetObjectAddress() override { return this; }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }

 private:
  int32_t id_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_PLAIN_STUB_H
