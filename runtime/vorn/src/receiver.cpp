#include "vorn/connector.h"

namespace brel::shelf::vorn {

// Out of line so that the vtables of the two listener interfaces live in libvorn.
IReceiver::~IReceiver() = default;

namespace Ipc {
IServerListener::~IServerListener() = default;
}  // namespace Ipc

}  // namespace brel::shelf::vorn
