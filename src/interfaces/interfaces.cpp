// Out-of-line destructors: the key functions that anchor the interfaces'
// vtables and type information in this library.

#include "zeb/interfaces.h"

namespace brel::iface::zeb {

IZebServer::~IZebServer() = default;
ISettings::~ISettings() = default;

}  // namespace brel::iface::zeb
