#ifndef ZEB_TESTS_SUPPORT_TYPED_ENTRY_H
#define ZEB_TESTS_SUPPORT_TYPED_ENTRY_H

// A TypedEntry in one expression, for the tables of expected reads (it
// derives from Entry, so a braced list does not make one).

#include <string>
#include <utility>

#include "zeb/zebx_types.h"

namespace zeb_test {

inline brel::iface::zebx::TypedEntry TypedEntryOf(std::string key, std::string value,
                                                  brel::iface::zebx::Revision revision,
                                                  brel::iface::zebx::Source source) {
  brel::iface::zebx::TypedEntry entry;
  entry.key = std::move(key);
  entry.value = std::move(value);
  entry.revision = revision;
  entry.source = source;
  return entry;
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_TYPED_ENTRY_H
