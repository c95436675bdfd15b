#ifndef VORN_SRC_HELD_STUBS_H
#define VORN_SRC_HELD_STUBS_H

#include <atomic>
#include <cstddef>

namespace brel::shelf::vorn {

// Stubs currently held in the stub tables of this process, root stubs
// included. Raised when a table stores a stub, lowered when it lets go; read
// by HeldStubCountForTesting so tests can check that counts come back to zero.
std::atomic<size_t>& HeldStubCounter();

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_HELD_STUBS_H
