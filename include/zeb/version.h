#ifndef ZEB_VERSION_H
#define ZEB_VERSION_H
// Version of the zeb library package (not the interface version of the wire
// protocol, which the connector checks on every Connect).
#define ZEB_VERSION_MAJOR 1
#define ZEB_VERSION_MINOR 1
#define ZEB_VERSION_PATCH 0
#define ZEB_VERSION_STRING "1.1.0"
#endif  // ZEB_VERSION_H
