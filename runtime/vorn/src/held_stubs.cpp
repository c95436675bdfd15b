#include "held_stubs.h"

namespace brel::shelf::vorn {

std::atomic<size_t>& HeldStubCounter() {
  // Never destroyed: server ends may still let go of stubs during static
  // destruction of the libraries above us.
  static auto* counter = new std::atomic<size_t>(0);
  return *counter;
}

}  // namespace brel::shelf::vorn
