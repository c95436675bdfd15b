#ifndef VORN_SRC_CONNECTOR_OBSERVER_H
#define VORN_SRC_CONNECTOR_OBSERVER_H

#include <memory>

#include "vorn/testing.h"

namespace brel::shelf::vorn {

// The observer installed by SetConnectorObserverForTesting, or empty. Taken
// once per Connector call; the call is made without any runtime lock held.
std::shared_ptr<ConnectorObserverForTesting> CurrentConnectorObserver();

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CONNECTOR_OBSERVER_H
