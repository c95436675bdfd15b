#ifndef ZEB_SRC_ZEBX_TYPED_READ_H
#define ZEB_SRC_ZEBX_TYPED_READ_H

// read's answer in readTyped's form, where nobody tells the sources (a
// server without a schema, IDomain's default): every entry is stored.

#include <utility>

#include "zeb/zebx_types.h"

namespace brel::iface::zebx::detail {

inline TypedSnapshot AllStored(Snapshot snapshot) {
  TypedSnapshot typed;
  typed.mark = snapshot.mark;
  typed.entries.reserve(snapshot.entries.size());
  for (Entry& entry : snapshot.entries) {
    TypedEntry stored;
    static_cast<Entry&>(stored) = std::move(entry);
    typed.entries.push_back(std::move(stored));
  }
  return typed;
}

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_TYPED_READ_H
