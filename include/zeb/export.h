#ifndef ZEB_EXPORT_H
#define ZEB_EXPORT_H
// Symbols are hidden by default; the module's interface carries ZEB_EXPORT.
#define ZEB_EXPORT __attribute__((visibility("default")))
#endif  // ZEB_EXPORT_H
