#ifndef VORN_SRC_TRANSPORT_CHOICE_H
#define VORN_SRC_TRANSPORT_CHOICE_H

#include "vorn/testing.h"

namespace brel::shelf::vorn {

// The transport ConnectImpl uses: set by SetTransportForTesting, else taken
// from VORN_TRANSPORT when first asked.
TransportKind CurrentTransport();

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_TRANSPORT_CHOICE_H
