/*
 * Declares the handlers that take a bulk write, replace or read from a ServerCall, run it on the
 * domain and return the stream to answer with. When the domain refuses a read, its reply buffer is
 * freed and a refusal returned instead.
 */
#ifndef ZEB_SRC_ZEBX_BULK_SERVE_H
#define ZEB_SRC_ZEBX_BULK_SERVE_H

// The bulk methods as IDomain's method table serves them (bindings.cpp).

#include <memory>

#include "vorn/binding.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx::detail {

brel::shelf::vorn::StreamPtr ServeWriteItems(const std::shared_ptr<IDomain>& domain,
                                             brel::shelf::vorn::ServerCall& call);
brel::shelf::vorn::StreamPtr ServeReplaceItems(const std::shared_ptr<IDomain>& domain,
                                               brel::shelf::vorn::ServerCall& call);
brel::shelf::vorn::StreamPtr ServeReadItems(const std::shared_ptr<IDomain>& domain,
                                            brel::shelf::vorn::ServerCall& call);

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_BULK_SERVE_H
